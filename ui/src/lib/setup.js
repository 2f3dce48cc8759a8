// What the setup and failure screens decide, kept apart from their markup.
import { normaliseFailure } from './bridge.js';

/** The names of the setup steps, for a new machine or for one being restored. */
export function stepNames(restoreMode) {
  return restoreMode ? ['Restore', 'Sign in', 'Recovery grant'] : ['Connect', 'Sign in', 'Where it joins'];
}

/** Which step shows: the workspace (or grant) step once approved, the code while waiting, else the first. */
export function stepIndex(prompt, outcome) {
  if (outcome != null) return 2;
  return prompt != null ? 1 : 0;
}

export function stepCaption(index, names) {
  return `Step ${index + 1} of ${names.length} · ${names[index]}`;
}

export function workspaceKey(workspace) {
  return `${workspace.org_id}/${workspace.workspace_id}`;
}

export function workspaceLabel(workspace) {
  return `${workspace.org_name} / ${workspace.workspace_name}`;
}

/** The outcome's workspace under a key, or null. */
export function chosenWorkspace(outcome, key) {
  return outcome?.workspaces?.find((w) => workspaceKey(w) === key) ?? null;
}

/** The form's fields once the person approved the sign-in. */
export function approvedFields(outcome) {
  const first = outcome.workspaces?.[0];
  return {
    outcome,
    prompt: null,
    machineName: outcome.default_machine_name ?? '',
    workspace: first ? workspaceKey(first) : '',
    useGrant: !first,
  };
}

/** Who signed in, as the screens name them: the email when known, else the display name. */
export function signedInName(outcome) {
  return outcome?.email || outcome?.display_name || '';
}

/** The host the browser was sent to; the whole text when it is not a valid address. */
export function verificationHost(uri) {
  try {
    return new URL(uri).host || uri;
  } catch {
    return uri;
  }
}

/** The first address in a failure's detail (a run of non-space characters starting http:// or https://). */
export function addressInDetail(detail) {
  return /https?:\/\/\S+/.exec(detail ?? '')?.[0] ?? null;
}

/** The arguments of `begin_sign_in`: the origin only when one was given. */
export function signInArgs(apiOrigin) {
  const origin = (apiOrigin ?? '').trim();
  return origin === '' ? {} : { apiOrigin: origin };
}

/** The command and arguments that Join sends. */
export function joinCall({ useGrant, grant, outcome, workspace, machineName }) {
  if (useGrant) return ['enroll_with_grant', { grant: grant.trim() }];
  const chosen = chosenWorkspace(outcome, workspace);
  return [
    'enroll_in_workspace',
    { orgId: chosen?.org_id ?? '', workspaceId: chosen?.workspace_id ?? '', machineName: machineName.trim() },
  ];
}

/**
 * Runs a form's action: clears the last failure, holds the form busy while the action runs and keeps
 * its failure, normalised, for the screen to show.
 */
export async function submitForm(form, action) {
  form.error = null;
  if ('addressCopied' in form) form.addressCopied = false;
  form.busy = true;
  try {
    await action();
  } catch (failure) {
    form.error = normaliseFailure(failure);
  } finally {
    form.busy = false;
  }
}

/**
 * Waits for the person's approval. The answer of a wait that was cancelled (the generation moved on
 * meanwhile) is dropped: null. Otherwise {outcome} or {error}.
 */
export async function waitForApproval(call, generation, currentGeneration) {
  let result;
  try {
    result = { outcome: await call('complete_sign_in') };
  } catch (failure) {
    result = { error: normaliseFailure(failure) };
  }
  return currentGeneration() === generation ? result : null;
}

/** A failure that the organization's suspension caused; it passes by itself, so nothing is offered. */
export function isSuspended(failure) {
  return failure?.code === 'organizationSuspended';
}

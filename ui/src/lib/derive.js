// What the screens read off the backend's values. Plain functions of plain values, so the stores
// stay thin and every rule can be checked on its own.

import { failureText, sentenceOf } from './texts.js';

/**
 * Whether the machine offers a thing: null while the policy value or the capability list is
 * unknown, "on" when allowed and capable, "unavailable" when allowed but not capable, else "off".
 */
export function offer(value, kind, capabilities) {
  if (value == null || capabilities == null) return null;
  if (value !== 'allowed') return 'off';
  return capabilities.some((c) => c?.kind === kind) ? 'on' : 'unavailable';
}

export function hostCapture(m) {
  return offer(m.policy?.host_access, 'desktop_capture', m.capabilities);
}

export function workloads(m) {
  return offer(m.policy?.container_execution, 'container_runtime', m.capabilities);
}

/** What the status stripe shows: null, "viewed", "ready" or "off". */
export function machineState(m) {
  if (m.status?.state !== 'running' || m.policy == null) return null;
  if (m.sessions.length > 0) return 'viewed';
  const host = hostCapture(m);
  if (host == null || m.reachable === 'unknown') return null;
  return host === 'on' && m.reachable === 'reachable' ? 'ready' : 'off';
}

export function machineName(m) {
  if (m.description != null) return m.description.compute?.name ?? '';
  if (m.status?.state === 'running') return String(m.status.identity?.compute_id ?? '').slice(0, 8);
  return '';
}

export function machineOwner(m) {
  return m.description?.owner ?? null;
}

export function machinePlace(m) {
  const d = m.description;
  return d == null ? '' : `${d.organization?.name ?? ''} / ${d.workspace?.name ?? ''}`;
}

export function consentRequest(m) {
  return m.pending[0] ?? null;
}

/** What the update line says: "neverChecked", "checking", "current", "checkFailed", "installing" or "offering". */
export function updateVerdict(current, failure) {
  if (current == null) return 'neverChecked';
  if (current.version == null) {
    if (current.phase === 'checking') return 'checking';
    if (failure != null) return 'checkFailed';
    return current.lastCheckedUnixMs == null ? 'neverChecked' : 'current';
  }
  return current.phase === 'installing' ? 'installing' : 'offering';
}

/**
 * The update values the screens show, from the last `UpdateState` (or null), the failure of the
 * last local check or install (or null) and whether a session is live.
 */
export function updateSummary(current, localFailure, sessionLive) {
  const failure = localFailure ?? current?.failure ?? null;
  const verdict = updateVerdict(current, failure);
  let warning = null;
  if (verdict === 'offering' && sessionLive) warning = sentenceOf('updateWaitsForSession');
  else if (failure != null) warning = failureText(failure);
  return {
    failure,
    verdict,
    offered: current?.version != null,
    installing: verdict === 'installing',
    version: current?.version ?? null,
    notes: current?.notes ?? null,
    lastChecked: current?.lastCheckedUnixMs ?? null,
    canInstall: verdict === 'offering' && !sessionLive,
    warning,
  };
}

/** The route of a page address: the interface routes in the hash ("#/settings"), "/" when there is none. */
export function routePath(url) {
  return url.hash.replace(/^#/, '').replace(/[?#].*$/, '') || '/';
}

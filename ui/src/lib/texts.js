// How the interface words a failure. The backend reports a code and its own detail; the person reads
// one fixed sentence per code, and the server's own wording only for a plan limit.

// The same example address the backend names for an unusable server address.
export const EXAMPLE_SERVER_ADDRESS = 'https://api.example.com';

export const UNEXPECTED_SENTENCE = 'Something went wrong.';

/** @type {Readonly<Record<string, string>>} */
export const ERROR_TEXTS = Object.freeze({
  signInUnsupported:
    'This server does not offer signing in from the app. Ask an administrator for an enrollment grant.',
  signInExpired: 'The sign-in was not approved in time. Start again.',
  signInDenied: 'The sign-in was refused in the browser.',
  signInLost: 'That sign-in is no longer in progress. Start again.',
  badServerAddress: `That is not a server address. It should look like ${EXAMPLE_SERVER_ADDRESS}.`,
  wrongServerAddress: 'This server answers to a different address. Use the one below.',
  signInSessionExpired: 'Your sign-in expired while you were choosing. Sign in again.',
  signInRefused:
    'This server would not accept the sign-in. It may not be set up for this app — ask an administrator.',
  notAllowed:
    'You are not allowed to add machines to that workspace. Ask an administrator for an enrollment grant.',
  offline: 'Cannot reach the server. Check your connection, then try again.',
  unexpectedServerResponse: 'The server answered in a way this app did not expect.',
  planLimit: 'Your plan has no room for this. Remove one you no longer use, or upgrade for more.',
  nameRequired: 'Give this machine a name.',
  alreadyEnrolled: 'This machine is already connected. Disconnect it first from Settings.',
  notEnrolled: 'This machine is not connected yet.',
  enrolledElsewhere: 'This machine is already connected to a different server.',
  grantRejected: 'That grant was refused. It may have been used already or expired.',
  identityRejected:
    'The server no longer accepts this machine. Ask an administrator for a recovery grant.',
  organizationSuspended: 'This organization is suspended. Wait for it to resume, or contact support.',
  identityUnusable:
    'This machine cannot use its saved identity. Ask an administrator for a recovery grant.',
  machineKeyMissing: 'This machine has lost the key that proves it is itself.',
  stateUnreadable:
    'What this machine saved about itself cannot be read. Restart the app; if that does not help, set it up again.',
  secretStoreUnavailable:
    "This computer's keyring is locked or not running, so this machine can't keep its key. Unlock it (on Linux, the login keyring), then try again.",
  notSaved: 'The change is in force but could not be saved, so a restart will forget it.',
  updateUnverified: 'That update could not be verified, so it was not installed. Tell support.',
  updateNeedsPermission: 'The update needs your permission to install. Try again and approve it.',
  updateNotApplied: 'The update could not be installed. The log folder in Settings has the detail.',
  updateWaitsForSession:
    'Someone started viewing this desktop. Updating restarts the app, so it waits until they are done.',
  unexpected: UNEXPECTED_SENTENCE,
});

/** The sentence of a code; a code the interface does not know reads as an unexpected failure. */
export function sentenceOf(code) {
  return typeof code === 'string' && Object.hasOwn(ERROR_TEXTS, code) ? ERROR_TEXTS[code] : UNEXPECTED_SENTENCE;
}

const PLAN_SUFFIX = ' See plans: ';

// The server appends " See plans: <https address>" to a plan-limit detail that names a plan; the
// address runs to the very end and holds no white space.
function splitPlanLink(detail) {
  const at = detail.lastIndexOf(PLAN_SUFFIX);
  if (at < 0) return null;
  const address = detail.slice(at + PLAN_SUFFIX.length);
  if (!address.startsWith('https://') || address.length === 'https://'.length || /\s/.test(address)) return null;
  return { text: detail.slice(0, at), url: address };
}

/** The text shown for a failure ({code, detail}). */
export function failureText(failure) {
  if (failure?.code === 'planLimit' && typeof failure.detail === 'string' && failure.detail !== '') {
    return splitPlanLink(failure.detail)?.text ?? failure.detail;
  }
  return sentenceOf(failure?.code);
}

/** The plans page a plan-limit failure offers, or null. */
export function planLink(failure) {
  if (failure?.code !== 'planLimit' || typeof failure.detail !== 'string') return null;
  return splitPlanLink(failure.detail)?.url ?? null;
}

/**
 * How long ago a moment was, in words: "just now", "{m} minute(s) ago", "{h} hour(s) ago" or
 * "{d} day(s) ago", by whole units.
 */
export function relativeTime(thenMs, nowMs) {
  const minutes = Math.floor((nowMs - thenMs) / 60000);
  if (minutes < 1) return 'just now';
  const unit = (n, word) => `${n} ${word}${n === 1 ? '' : 's'} ago`;
  if (minutes < 60) return unit(minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return unit(hours, 'hour');
  return unit(Math.floor(hours / 24), 'day');
}

/** The indicator's label for the live sessions. */
export function indicatorLabel(sessions) {
  return sessions.length === 1
    ? `${sessions[0].viewer ?? 'Someone'} is viewing your screen`
    : `${sessions.length} people are viewing your screen`;
}

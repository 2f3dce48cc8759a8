// The words of the machine, settings and consent screens, chosen from plain values so each rule can
// be checked without a page.

const someone = (name) => (name == null || name === '' ? 'Someone' : name);

/** The viewer a session names, or "Someone". */
export function viewerOf(session) {
  return someone(session?.viewer);
}

/** A moment as the local time of day: the hour as a number and two-digit minutes. */
export function timeOfDay(unixMs, locale = undefined) {
  return new Date(unixMs).toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
}

/**
 * The machine screen's heading, the line under it (or null) and the switches' captions, from
 * {sessions, reachable, hostCapture, workloads, hostAllowed, workloadsAllowed, owner}.
 */
export function machineTexts(v, time = timeOfDay) {
  const n = v.sessions.length;
  const single = n === 1 ? v.sessions[0] : null;
  const unreachable = v.reachable === 'unreachable';

  let heading;
  if (single) heading = `${viewerOf(single)} is viewing this desktop`;
  else if (n > 1) heading = `${n} people are viewing this desktop`;
  else if (unreachable) heading = 'This machine cannot reach the platform';
  else if (v.hostCapture === 'unavailable') heading = 'This machine cannot show its desktop';
  else if (v.hostAllowed) heading = 'Nobody is viewing this desktop';
  else heading = 'Nobody can see this desktop';

  let subline = null;
  if (single) subline = `Since ${time(single.since_unix_ms)}`;
  else if (n > 1) subline = 'Each of them can be sent away on its own.';
  else if (unreachable) subline = 'It keeps trying on its own.';

  let hostCaption;
  if (!v.hostAllowed) hostCaption = 'Turn on to let people ask to connect.';
  else if (single) hostCaption = 'Turning this off ends the session now.';
  else if (n > 1) hostCaption = 'Turning this off ends all of them now.';
  else if (v.owner != null) hostCaption = 'Everyone but you is asked before connecting.';
  else hostCaption = 'You are asked before anyone connects.';

  let workloadsCaption;
  if (!v.workloadsAllowed) workloadsCaption = 'Turn on to let this machine run its workspace’s apps.';
  else if (v.workloads === 'unavailable') workloadsCaption = 'Offered whenever this machine can take it.';
  else workloadsCaption = 'Apps assigned to this machine run here in containers.';

  return {
    heading,
    subline,
    hostCaption,
    workloadsCaption,
    unreachableWarning: unreachable && n > 0 ? 'This machine cannot reach the platform, so nobody new can connect.' : null,
  };
}

/** What the machine screen says while no container engine answers. */
export function engineTexts(engine) {
  const name = engine?.name ?? 'a container engine';
  return {
    missing: `No container engine answers, so workspace apps can't run here. Install ${name} and start it; this computer finds it within a few seconds.`,
    button: `How to install ${name}`,
    buttonLabel: `How to install ${name} (opens in your browser)`,
    another: engine?.or_another ? 'Or another engine that serves the Docker socket.' : null,
  };
}

/** The update line under the version, by verdict; `checked` is the checked text (may be empty). */
export function updateLine(verdict, version, checked) {
  switch (verdict) {
    case 'offering':
      return `${version} is available. ${checked}`.trimEnd();
    case 'installing':
      return `Installing ${version}.`;
    case 'checking':
      return 'Checking for updates.';
    case 'checkFailed':
      return 'Could not check for updates.';
    case 'current':
      return `Up to date. ${checked}`.trimEnd();
    default:
      return 'Not checked yet.';
  }
}

/** The identifier rows of a running machine's identity, none without one. */
export function identifierRows(status) {
  const id = status?.state === 'running' ? status.identity : null;
  if (id == null) return [];
  return [
    ['Compute', id.compute_id],
    ['Organization', id.org_id],
    ['Workspace', id.workspace_id],
    ['Public key', id.public_nkey],
  ];
}

/** The settings screen's texts that depend on the machine's name, description and start-at-login. */
export function settingsTexts({ name, description, launch }) {
  const organization = description?.organization?.name;
  const place = description != null ? ` in ${organization ?? ''}` : '';
  return {
    quitCaption: launch
      ? 'Stops serving this desktop until the next time you log in.'
      : 'Stops serving this desktop until the app is started again.',
    disconnectCaption: `${name || 'This machine'} stays listed${place} until an administrator archives it. Reconnecting means enrolling again from scratch.`,
    disconnectTitle: `Disconnect ${name || 'this machine'}?`,
  };
}

const CAPABILITY_SENTENCES = Object.freeze({
  view: 'See everything on your screen',
  input: 'Control your mouse and keyboard',
  clipboard: 'Read and change your clipboard',
});

/** The line a requested capability reads as; a name the interface does not know reads as itself. */
export function capabilitySentence(name) {
  return Object.hasOwn(CAPABILITY_SENTENCES, name) ? CAPABILITY_SENTENCES[name] : String(name);
}

/** The consent countdown at `now`: the remaining milliseconds, whole seconds rounded up, and the bar's share. */
export function countdown(expiresAtMs, now, total) {
  const remaining = Math.max(0, expiresAtMs - now);
  return {
    remaining,
    seconds: Math.ceil(remaining / 1000),
    share: Math.min(1, remaining / Math.max(1, total)),
  };
}

/** The countdown's length when a request is shown at `now`. */
export function countdownTotal(expiresAtMs, now) {
  return Math.max(1, expiresAtMs - now);
}

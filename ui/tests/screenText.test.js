import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  capabilitySentence,
  countdown,
  countdownTotal,
  engineTexts,
  identifierRows,
  machineTexts,
  settingsTexts,
  timeOfDay,
  updateLine,
} from '../src/lib/screenText.js';

const at = (ms) => `t${ms}`;
const ada = { session_id: 's1', viewer: 'Ada', since_unix_ms: 1000 };
const anon = { session_id: 's2', viewer: null, since_unix_ms: 2000 };
const quiet = {
  sessions: [],
  reachable: 'reachable',
  hostCapture: 'on',
  workloads: 'on',
  hostAllowed: true,
  workloadsAllowed: true,
  owner: null,
};

describe('machine screen texts', () => {
  const cases = [
    [
      'one named viewer',
      { sessions: [ada] },
      ['Ada is viewing this desktop', 'Since t1000', 'Turning this off ends the session now.', null],
    ],
    [
      'one viewer without a name',
      { sessions: [anon] },
      ['Someone is viewing this desktop', 'Since t2000', 'Turning this off ends the session now.', null],
    ],
    [
      'two viewers',
      { sessions: [ada, anon] },
      ['2 people are viewing this desktop', 'Each of them can be sent away on its own.', 'Turning this off ends all of them now.', null],
    ],
    [
      'a viewer while the platform is unreachable',
      { sessions: [ada], reachable: 'unreachable' },
      [
        'Ada is viewing this desktop',
        'Since t1000',
        'Turning this off ends the session now.',
        'This machine cannot reach the platform, so nobody new can connect.',
      ],
    ],
    [
      'unreachable without viewers',
      { reachable: 'unreachable', hostCapture: 'unavailable' },
      ['This machine cannot reach the platform', 'It keeps trying on its own.', 'You are asked before anyone connects.', null],
    ],
    [
      'nothing to capture',
      { hostCapture: 'unavailable', owner: { email: 'a@b' } },
      ['This machine cannot show its desktop', null, 'Everyone but you is asked before connecting.', null],
    ],
    ['allowed and quiet', {}, ['Nobody is viewing this desktop', null, 'You are asked before anyone connects.', null]],
    [
      'host access off',
      { hostAllowed: false, hostCapture: 'off' },
      ['Nobody can see this desktop', null, 'Turn on to let people ask to connect.', null],
    ],
  ];
  for (const [name, change, [heading, subline, hostCaption, unreachableWarning]] of cases) {
    test(name, () => {
      const t = machineTexts({ ...quiet, ...change }, at);
      assert.deepEqual(
        [t.heading, t.subline, t.hostCaption, t.unreachableWarning],
        [heading, subline, hostCaption, unreachableWarning],
      );
    });
  }

  test('the workloads caption follows the policy, then the capability', () => {
    for (const [change, caption] of [
      [{}, 'Apps assigned to this machine run here in containers.'],
      [{ workloads: 'unavailable' }, 'Offered whenever this machine can take it.'],
      [{ workloadsAllowed: false, workloads: 'off' }, 'Turn on to let this machine run its workspace’s apps.'],
    ]) {
      assert.equal(machineTexts({ ...quiet, ...change }, at).workloadsCaption, caption);
    }
  });

  test('the engine texts name the engine once known, and offer another engine only when it says so', () => {
    assert.deepEqual(engineTexts(null), {
      missing:
        "No container engine answers, so workspace apps can't run here. Install a container engine and start it; this computer finds it within a few seconds.",
      button: 'How to install a container engine',
      buttonLabel: 'How to install a container engine (opens in your browser)',
      another: null,
    });
    const known = engineTexts({ name: 'Docker Engine', or_another: true, denied: false });
    assert.equal(known.button, 'How to install Docker Engine');
    assert.equal(known.buttonLabel, 'How to install Docker Engine (opens in your browser)');
    assert.match(known.missing, /Install Docker Engine and start it;/);
    assert.equal(known.another, 'Or another engine that serves the Docker socket.');
  });

  test('times read as the hour and two-digit minutes', () => {
    const t = new Date(2026, 0, 5, 9, 7).getTime();
    assert.equal(timeOfDay(t, 'en-GB'), '9:07');
    assert.match(timeOfDay(t, 'en-US'), /^9:07\sAM$/);
  });
});

describe('settings texts', () => {
  test('the update line by verdict', () => {
    for (const [verdict, checked, line] of [
      ['offering', 'Checked 2 minutes ago.', '1.4.0 is available. Checked 2 minutes ago.'],
      ['offering', '', '1.4.0 is available.'],
      ['installing', '', 'Installing 1.4.0.'],
      ['checking', '', 'Checking for updates.'],
      ['checkFailed', '', 'Could not check for updates.'],
      ['neverChecked', '', 'Not checked yet.'],
      ['current', 'Checked just now.', 'Up to date. Checked just now.'],
    ]) {
      assert.equal(updateLine(verdict, '1.4.0', checked), line, verdict);
    }
  });

  test('identifier rows come only from a running identity', () => {
    const identity = { compute_id: 'c', org_id: 'o', workspace_id: 'w', public_nkey: 'U' };
    assert.deepEqual(identifierRows({ state: 'running', identity }), [
      ['Compute', 'c'],
      ['Organization', 'o'],
      ['Workspace', 'w'],
      ['Public key', 'U'],
    ]);
    assert.deepEqual(identifierRows({ state: 'recovering', identity }), []);
    assert.deepEqual(identifierRows(null), []);
  });

  test('name, organization and start at login shape the quit and disconnect texts', () => {
    const described = { organization: { name: 'Acme' } };
    const cases = [
      [
        { name: 'Studio PC', description: described, launch: true },
        'Stops serving this desktop until the next time you log in.',
        'Studio PC stays listed in Acme until an administrator archives it. Reconnecting means enrolling again from scratch.',
        'Disconnect Studio PC?',
      ],
      [
        { name: '', description: null, launch: false },
        'Stops serving this desktop until the app is started again.',
        'This machine stays listed until an administrator archives it. Reconnecting means enrolling again from scratch.',
        'Disconnect this machine?',
      ],
    ];
    for (const [values, quit, caption, title] of cases) {
      assert.deepEqual(settingsTexts(values), { quitCaption: quit, disconnectCaption: caption, disconnectTitle: title });
    }
  });
});

describe('consent prompt', () => {
  test('capabilities read as sentences; an unknown name reads as itself', () => {
    assert.deepEqual(['view', 'input', 'clipboard', 'audio'].map(capabilitySentence), [
      'See everything on your screen',
      'Control your mouse and keyboard',
      'Read and change your clipboard',
      'audio',
    ]);
  });

  test('the countdown rounds seconds up, stops at zero and shrinks the bar from the shown length', () => {
    const total = countdownTotal(31_000, 1_000);
    assert.equal(total, 30_000);
    for (const [now, seconds, share] of [
      [1_000, 30, 1],
      [16_000, 15, 0.5],
      [30_001, 1, 0.999 / 30],
      [31_000, 0, 0],
      [40_000, 0, 0],
    ]) {
      const c = countdown(31_000, now, total);
      assert.equal(c.seconds, seconds, `seconds at ${now}`);
      assert.ok(Math.abs(c.share - share) < 1e-9, `share at ${now}`);
    }
  });

  test('a request shown after its expiry still has a countdown length', () => {
    assert.equal(countdownTotal(1_000, 5_000), 1);
    assert.deepEqual(countdown(1_000, 5_000, 1), { remaining: 0, seconds: 0, share: 0 });
  });
});

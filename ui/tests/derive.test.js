import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  consentRequest,
  machineName,
  machineOwner,
  machinePlace,
  machineState,
  offer,
  routePath,
  updateSummary,
} from '../src/lib/derive.js';
import { initialMachineFields } from '../src/lib/stores.js';

const desktop = { kind: 'desktop_capture', version: '1' };
const containers = { kind: 'container_runtime', version: '27.5' };
const running = { state: 'running', identity: { compute_id: '0123456789abcdef', org_id: 'o' } };

function machine(fields) {
  return { ...initialMachineFields(), ...fields };
}

test('offer', () => {
  const cases = [
    [undefined, [desktop], null],
    ['allowed', null, null],
    ['blocked', null, null],
    ['allowed', [desktop], 'on'],
    ['allowed', [containers], 'unavailable'],
    ['allowed', [], 'unavailable'],
    ['blocked', [desktop], 'off'],
    ['blocked', [], 'off'],
  ];
  for (const [value, capabilities, expected] of cases) {
    assert.equal(offer(value, 'desktop_capture', capabilities), expected, `${value} ${JSON.stringify(capabilities)}`);
  }
});

test('state', () => {
  const hostOn = { host_access: 'allowed', container_execution: 'allowed' };
  const hostOff = { host_access: 'blocked', container_execution: 'allowed' };
  const viewer = [{ session_id: 's', viewer: 'Ada', since_unix_ms: 1 }];
  const cases = [
    ['before the status', { policy: hostOn, capabilities: [desktop], reachable: 'reachable' }, null],
    ['not enrolled', { status: { state: 'not_enrolled' }, policy: hostOn, capabilities: [desktop] }, null],
    ['policy unknown', { status: running, capabilities: [desktop], reachable: 'reachable', sessions: viewer }, null],
    ['viewed even before capabilities', { status: running, policy: hostOn, sessions: viewer }, 'viewed'],
    ['capabilities unknown', { status: running, policy: hostOn, reachable: 'reachable' }, null],
    ['reachability unknown', { status: running, policy: hostOn, capabilities: [desktop] }, null],
    ['ready', { status: running, policy: hostOn, capabilities: [desktop], reachable: 'reachable' }, 'ready'],
    ['no servable display', { status: running, policy: hostOn, capabilities: [], reachable: 'reachable' }, 'off'],
    ['unreachable', { status: running, policy: hostOn, capabilities: [desktop], reachable: 'unreachable' }, 'off'],
    ['host access blocked', { status: running, policy: hostOff, capabilities: [desktop], reachable: 'reachable' }, 'off'],
  ];
  for (const [name, fields, expected] of cases) assert.equal(machineState(machine(fields)), expected, name);
});

describe('name, owner and place', () => {
  const owner = { userId: 'u1', displayName: 'Ada Lovelace', email: 'ada@example.com' };
  const description = {
    compute: { id: 'c', name: 'Studio PC' },
    organization: { id: 'o', name: 'Acme' },
    workspace: { id: 'w', name: 'Render' },
    owner,
  };
  const cases = [
    ['nothing known', {}, '', null, ''],
    ['running without a description', { status: running }, '01234567', null, ''],
    ['failed without a description', { status: { state: 'failed' } }, '', null, ''],
    ['described', { status: running, description }, 'Studio PC', owner, 'Acme / Render'],
    ['described without owner', { status: running, description: { ...description, owner: null } }, 'Studio PC', null, 'Acme / Render'],
  ];
  for (const [name, fields, expectedName, expectedOwner, expectedPlace] of cases) {
    test(name, () => {
      const m = machine(fields);
      assert.equal(machineName(m), expectedName);
      assert.deepEqual(machineOwner(m), expectedOwner);
      assert.equal(machinePlace(m), expectedPlace);
    });
  }
});

test('the request is the first pending one', () => {
  assert.equal(consentRequest(machine({})), null);
  const first = { request_id: 1 };
  assert.equal(consentRequest(machine({ pending: [first, { request_id: 2 }] })), first);
});

describe('update summary', () => {
  const offline = { code: 'offline', detail: 'no route' };
  const offlineText = 'Cannot reach the server. Check your connection, then try again.';
  const waits = 'Someone started viewing this desktop. Updating restarts the app, so it waits until they are done.';
  const cases = [
    // name, current, local failure, session live → verdict, warning, canInstall
    ['never checked', null, null, false, 'neverChecked', null, false],
    ['a local failure before any state', null, offline, false, 'neverChecked', offlineText, false],
    ['checking', { phase: 'checking' }, null, false, 'checking', null, false],
    ['idle, never checked', { phase: 'idle' }, null, false, 'neverChecked', null, false],
    ['current', { phase: 'idle', lastCheckedUnixMs: 5 }, null, false, 'current', null, false],
    ['check failed', { phase: 'idle', lastCheckedUnixMs: 5, failure: offline }, null, false, 'checkFailed', offlineText, false],
    ['local failure wins', { phase: 'idle', lastCheckedUnixMs: 5 }, { code: 'updateNotApplied', detail: '' }, false, 'checkFailed', 'The update could not be installed. The log folder in Settings has the detail.', false],
    ['offering', { phase: 'idle', version: '1.2.0' }, null, false, 'offering', null, true],
    ['offering while viewed', { phase: 'idle', version: '1.2.0' }, null, true, 'offering', waits, false],
    ['offering after a failed re-check', { phase: 'idle', version: '1.2.0', failure: offline }, null, false, 'offering', offlineText, true],
    ['checking again with an offer', { phase: 'checking', version: '1.2.0' }, null, false, 'offering', null, true],
    ['installing', { phase: 'installing', version: '1.2.0' }, null, false, 'installing', null, false],
  ];
  for (const [name, current, local, live, verdict, warning, canInstall] of cases) {
    test(name, () => {
      const s = updateSummary(current, local, live);
      assert.equal(s.verdict, verdict);
      assert.equal(s.warning, warning);
      assert.equal(s.canInstall, canInstall);
      assert.equal(s.offered, current?.version != null);
      assert.equal(s.installing, verdict === 'installing');
    });
  }

  test('values carried from the state', () => {
    const s = updateSummary({ phase: 'idle', version: '1.2.0', notes: 'Faster.\nSmaller.', lastCheckedUnixMs: 9 }, null, false);
    assert.deepEqual([s.version, s.notes, s.lastChecked], ['1.2.0', 'Faster.\nSmaller.', 9]);
    const none = updateSummary(null, null, false);
    assert.deepEqual([none.version, none.notes, none.lastChecked, none.failure], [null, null, null, null]);
  });
});


test('route of a page address', () => {
  const cases = [
    ['http://127.0.0.1:4000/', '/'],
    ['http://127.0.0.1:4000/#', '/'],
    ['http://127.0.0.1:4000/#/', '/'],
    ['http://127.0.0.1:4000/#/settings', '/settings'],
    ['http://127.0.0.1:4000/?bridge=ws://127.0.0.1:1/#/settings', '/settings'],
    ['http://127.0.0.1:4000/#/settings?tab=1', '/settings'],
    ['http://127.0.0.1:4000/settings', '/'],
  ];
  for (const [address, path] of cases) assert.equal(routePath(new URL(address)), path, address);
});

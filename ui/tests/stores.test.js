import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  initialMachineFields,
  runUpdateCommand,
  startMachineStore,
  startUpdateStore,
} from '../src/lib/stores.js';

// A backend whose every call waits until the test answers it, with the events, the focus and the
// timer in the test's hands.
function fakeBackend() {
  const calls = [];
  const listeners = new Map();
  const focus = new Set();
  const timers = new Map();
  let nextTimer = 1;
  const io = {
    invoke(name, args) {
      let resolve, reject;
      const answer = new Promise((res, rej) => ((resolve = res), (reject = rej)));
      calls.push({ name, args, resolve, reject });
      return answer;
    },
    listen(event, fn) {
      assert.ok(!listeners.has(event), `${event} subscribed twice`);
      listeners.set(event, fn);
      return () => listeners.delete(event);
    },
    onFocus(fn) {
      focus.add(fn);
      return () => focus.delete(fn);
    },
    setInterval(fn, ms) {
      timers.set(nextTimer, { fn, ms });
      return nextTimer++;
    },
    clearInterval(id) {
      timers.delete(id);
    },
  };
  return {
    io,
    calls,
    listeners,
    focus,
    timers,
    names: () => calls.map((c) => c.name),
    // Answers the oldest unanswered call of that name.
    async answer(name, value, { fail = false } = {}) {
      const call = calls.find((c) => c.name === name && !c.done);
      assert.ok(call, `no call of ${name} waits`);
      call.done = true;
      fail ? call.reject({ code: 'unexpected', detail: String(value) }) : call.resolve(value);
      await settled();
    },
    async emit(event, payload) {
      listeners.get(event)(payload);
      await settled();
    },
    async focusWindow() {
      for (const fn of focus) fn();
      await settled();
    },
    async tick() {
      for (const { fn } of timers.values()) fn();
      await settled();
    },
  };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

const desktop = { kind: 'desktop_capture', version: '1' };
const containers = { kind: 'container_runtime', version: '27.5' };
const runningStatus = { state: 'running', identity: { compute_id: 'c' } };
const workloadsOn = { host_access: 'allowed', container_execution: 'allowed' };

function started() {
  const backend = fakeBackend();
  const store = initialMachineFields();
  const stop = startMachineStore(store, backend.io);
  return { backend, store, stop };
}

describe('machine store', () => {
  test('start reads the nine values at once and subscribes the seven events', () => {
    const { backend } = started();
    assert.deepEqual(backend.names().sort(), [
      'app_preferences',
      'capture_permissions',
      'compute_status',
      'host_capabilities',
      'live_sessions',
      'local_policy',
      'machine_description',
      'pending_consent',
      'reachability',
    ]);
    assert.deepEqual([...backend.listeners.keys()].sort(), [
      'compute://consent',
      'compute://machine',
      'compute://policy',
      'compute://preferences',
      'compute://reachability',
      'compute://sessions',
      'compute://status',
    ]);
    assert.equal(backend.focus.size, 1);
    assert.deepEqual([...backend.timers.values()].map((t) => t.ms), [5000]);
  });

  test('answers and events replace their fields; the last to arrive wins; a failed read changes nothing', async () => {
    const { backend, store } = started();
    await backend.emit('compute://reachability', 'unreachable');
    await backend.answer('reachability', 'reachable');
    assert.equal(store.reachable, 'reachable');
    await backend.answer('live_sessions', [{ session_id: 'a' }]);
    await backend.emit('compute://sessions', []);
    assert.deepEqual(store.sessions, []);
    await backend.answer('machine_description', 'boom', { fail: true });
    await backend.answer('pending_consent', 'boom', { fail: true });
    assert.equal(store.description, null);
    assert.deepEqual(store.pending, []);
    for (const [event, field, value] of [
      ['compute://policy', 'policy', workloadsOn],
      ['compute://preferences', 'preferences', { launch_at_login: false }],
      ['compute://machine', 'description', null],
      ['compute://consent', 'pending', [{ request_id: 3 }]],
    ]) {
      await backend.emit(event, value);
      assert.deepEqual(store[field], value, event);
    }
  });

  test('the capabilities are read again when the machine starts running, and only then', async () => {
    const cases = [
      ['failed to running', { state: 'failed' }, runningStatus, 1],
      ['not enrolled to running', { state: 'not_enrolled' }, runningStatus, 1],
      ['unknown to running', null, runningStatus, 1],
      ['running to running', runningStatus, runningStatus, 0],
      ['running to failed', runningStatus, { state: 'failed' }, 0],
    ];
    for (const [name, before, after, reads] of cases) {
      const { backend, store } = started();
      store.status = before;
      const readsBefore = backend.names().filter((n) => n === 'host_capabilities').length;
      await backend.emit('compute://status', after);
      assert.deepEqual(store.status, after, name);
      assert.equal(backend.names().filter((n) => n === 'host_capabilities').length - readsBefore, reads, name);
    }
  });

  test('a focus re-reads the permissions, and the capabilities when they changed or workloads are unavailable', async () => {
    const granted = { screen_recording: true, accessibility: true };
    const cases = [
      ['first answer', null, [desktop, containers], granted, 0],
      ['same answer', granted, [desktop, containers], granted, 0],
      ['screen recording changed', granted, [desktop, containers], { ...granted, screen_recording: false }, 1],
      ['accessibility changed', granted, [desktop, containers], { ...granted, accessibility: false }, 1],
      ['workloads unavailable', granted, [desktop], granted, 1],
    ];
    for (const [name, before, capabilities, now, reads] of cases) {
      const { backend, store } = started();
      Object.assign(store, { policy: workloadsOn, capabilities, permissions: before });
      const count = () => backend.names().filter((n) => n === 'host_capabilities').length;
      const readsBefore = count();
      await backend.focusWindow();
      await backend.answer('capture_permissions', 'unused', { fail: true }); // the start's own read
      await backend.answer('capture_permissions', now);
      assert.deepEqual(store.permissions, now, name);
      assert.equal(count() - readsBefore, reads, name);
    }
  });

  test('the timer asks for a container engine only while workloads are unavailable', async () => {
    const cases = [
      ['engine appears', workloadsOn, [desktop], [containers], 1, 1],
      ['still none', workloadsOn, [desktop], [desktop], 1, 0],
      ['no answer', workloadsOn, [desktop], null, 1, 0],
      ['the call fails', workloadsOn, [desktop], 'fail', 1, 0],
      ['workloads on', workloadsOn, [desktop, containers], null, 0, 0],
      ['workloads blocked', { ...workloadsOn, container_execution: 'blocked' }, [desktop], null, 0, 0],
      ['capabilities unknown', workloadsOn, null, null, 0, 0],
    ];
    for (const [name, policy, capabilities, found, probes, reads] of cases) {
      const { backend, store } = started();
      Object.assign(store, { policy, capabilities });
      const count = (command) => backend.names().filter((n) => n === command).length;
      const readsBefore = count('host_capabilities');
      await backend.tick();
      assert.equal(count('host_container_capabilities'), probes, name);
      if (probes) await backend.answer('host_container_capabilities', found, { fail: found === 'fail' });
      assert.equal(count('host_capabilities') - readsBefore, reads, name);
    }
  });

  test('stop removes the subscriptions, the focus handler and the timer', () => {
    const { backend, stop } = started();
    stop();
    assert.equal(backend.listeners.size, 0);
    assert.equal(backend.focus.size, 0);
    assert.equal(backend.timers.size, 0);
  });
});

describe('update store', () => {
  const offer = { phase: 'idle', version: '1.2.0' };
  const idle = { phase: 'idle', lastCheckedUnixMs: 1 };

  test('the read counts only when no event came first', async () => {
    for (const [name, eventFirst, expected] of [
      ['read alone', false, idle],
      ['event first', true, offer],
    ]) {
      const backend = fakeBackend();
      const store = { current: null, localFailure: null };
      const stop = startUpdateStore(store, backend.io);
      if (eventFirst) await backend.emit('compute://update', offer);
      await backend.answer('update_state', idle);
      assert.deepEqual(store.current, expected, name);
      stop();
      assert.equal(backend.listeners.size, 0, name);
    }
  });

  test('check and install keep the failure of the last call', async () => {
    const backend = fakeBackend();
    const store = { current: null, localFailure: null };
    const failure = { code: 'updateWaitsForSession', detail: 'a Session is live, so the restart was refused' };
    const install = runUpdateCommand(store, backend.io, 'install_update');
    await backend.answer('install_update', null, { fail: true });
    await install;
    assert.equal(store.localFailure.code, 'unexpected');
    const check = runUpdateCommand(store, backend.io, 'check_for_update');
    assert.equal(store.localFailure, null, 'cleared when the call starts');
    backend.calls.at(-1).reject(failure);
    await check;
    assert.deepEqual(store.localFailure, failure);
  });
});

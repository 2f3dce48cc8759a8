import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { deliver, invoke, listen, normaliseFailure, socketTransport, testBridgeAddress } from '../src/lib/bridge.js';

test('failures are normalised to {code, detail}', () => {
  const commandError = { code: 'planLimit', detail: 'no room' };
  const cases = [
    [commandError, commandError],
    [{ code: 'notSaved', detail: '' }, { code: 'notSaved', detail: '' }],
    ['Command compute_Status not found', { code: 'unexpected', detail: 'Command compute_Status not found' }],
    [new TypeError('x is undefined'), { code: 'unexpected', detail: 'x is undefined' }],
    [{ code: 'offline' }, { code: 'unexpected', detail: '{"code":"offline"}' }],
    [{ detail: 'd' }, { code: 'unexpected', detail: '{"detail":"d"}' }],
    [null, { code: 'unexpected', detail: 'null' }],
    [undefined, { code: 'unexpected', detail: 'undefined' }],
    [42, { code: 'unexpected', detail: '42' }],
  ];
  for (const [failure, expected] of cases) assert.deepEqual(normaliseFailure(failure), expected);
});

test('the test bridge talks only to ws:// on loopback', () => {
  const cases = [
    ['ws://127.0.0.1:4000/', undefined, 'ws://127.0.0.1:4000/'],
    ['ws://localhost:4000', undefined, 'ws://localhost:4000/'],
    ['ws://[::1]:4000/bridge', undefined, 'ws://[::1]:4000/bridge'],
    [undefined, '?bridge=ws%3A%2F%2F127.0.0.1%3A4100%2F', 'ws://127.0.0.1:4100/'],
    ['ws://127.0.0.1:4000/', '?bridge=ws://127.0.0.1:9/', 'ws://127.0.0.1:4000/'],
    ['ws://example.com:4000/', undefined, null],
    ['ws://127.0.0.1.example.com/', undefined, null],
    ['wss://127.0.0.1:4000/', undefined, null],
    ['http://127.0.0.1:4000/', undefined, null],
    ['not an address', undefined, null],
    [undefined, '?bridge=ws://10.0.0.1:4000/', null],
    [undefined, '', null],
    [undefined, undefined, null],
    [42, undefined, null],
  ];
  for (const [injected, search, expected] of cases) {
    assert.equal(testBridgeAddress(injected, search), expected, `${injected} ${search}`);
  }
});

// A WebSocket the test opens and closes, recording what was sent.
class FakeSocket {
  static made = [];
  constructor(address) {
    this.address = address;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.made.push(this);
  }
  send(text) {
    assert.equal(this.readyState, 1, 'sent before the socket opened');
    this.sent.push(JSON.parse(text));
  }
  opened() {
    this.readyState = 1;
    this.onopen?.();
  }
  receive(data) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
  closed() {
    this.readyState = 3;
    this.onclose?.();
  }
}

function outcome(promise) {
  return promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
}

describe('WebSocket transport', () => {
  test('calls wait for the socket, answers find their call by id, events go to the listener', async () => {
    FakeSocket.made = [];
    const events = [];
    const transport = socketTransport('ws://127.0.0.1:1/', (e, p) => events.push([e, p]), FakeSocket);
    const first = outcome(transport.call('compute_status', {}));
    const second = outcome(transport.call('end_session', { sessionId: 's' }));
    const third = outcome(transport.call('sign_out', {}));
    const fourth = outcome(transport.call('reachability', {}));
    assert.equal(FakeSocket.made.length, 1);
    const socket = FakeSocket.made[0];
    assert.deepEqual(socket.sent, []);
    socket.opened();
    assert.deepEqual(
      socket.sent.map((m) => [m.name, m.args]),
      [
        ['compute_status', {}],
        ['end_session', { sessionId: 's' }],
        ['sign_out', {}],
        ['reachability', {}],
      ],
    );
    const [a, b, c, d] = socket.sent.map((m) => m.id);
    assert.equal(new Set([a, b, c, d]).size, 4);

    socket.receive('not json');
    socket.receive({ id: 999, ok: true, value: 'nobody waits' });
    socket.receive({ event: 'compute://sessions', payload: [] });
    socket.receive({ id: b, ok: true, value: false });
    socket.receive({ id: c, ok: false, error: { code: 'stateUnreadable', detail: 'disk' } });
    socket.receive({ id: d, answer: 'no ok member' });
    socket.receive({ id: a, ok: true, value: { state: 'not_enrolled' } });
    assert.deepEqual(await first, { value: { state: 'not_enrolled' } });
    assert.deepEqual(await second, { value: false });
    assert.deepEqual(await third, { error: { code: 'stateUnreadable', detail: 'disk' } });
    assert.deepEqual(await fourth, { error: 'the command bridge gave a malformed answer' });
    assert.deepEqual(events, [['compute://sessions', []]]);
  });

  test('a closed socket fails the calls still waiting, and the next call opens a new one', async () => {
    FakeSocket.made = [];
    const transport = socketTransport('ws://127.0.0.1:1/', () => {}, FakeSocket);
    const sent = outcome(transport.call('check_for_update', {}));
    FakeSocket.made[0].opened();
    const unsent = outcome(transport.call('install_update', {}));
    FakeSocket.made[0].closed();
    assert.deepEqual(await sent, { error: 'the command bridge closed' });
    assert.deepEqual(await unsent, { error: 'the command bridge closed' });

    const again = outcome(transport.call('app_version', {}));
    assert.equal(FakeSocket.made.length, 2);
    const socket = FakeSocket.made[1];
    socket.opened();
    socket.receive({ id: socket.sent[0].id, ok: true, value: '1.1.0' });
    assert.deepEqual(await again, { value: '1.1.0' });
  });
});

describe('without a transport', () => {
  test('a call fails as unexpected', async () => {
    await assert.rejects(invoke('compute_status'), { code: 'unexpected', detail: 'no command bridge is available' });
  });

  test('listeners get their events until removed, whatever another listener does', () => {
    const got = [];
    const thrower = () => {
      throw new Error('listener fault');
    };
    const record = (p) => got.push(p);
    const removeThrower = listen('compute://status', thrower);
    const removeOnce = listen('compute://status', record);
    const removeTwice = listen('compute://status', record);
    const original = console.error;
    console.error = () => {};
    try {
      deliver('compute://status', 1);
      removeTwice();
      deliver('compute://status', 2);
      deliver('compute://policy', 'elsewhere');
      removeOnce();
      removeThrower();
      deliver('compute://status', 3);
    } finally {
      console.error = original;
    }
    assert.deepEqual(got, [1, 1, 2]);
  });
});

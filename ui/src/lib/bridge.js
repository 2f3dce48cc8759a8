// The interface's one way to the backend: named commands and `compute://` events.
//
//   invoke(name, args)   a promise of the command's answer; it rejects with a {code, detail} failure
//                        (the bridge's own plain-text rejections become code "unexpected").
//   listen(event, fn)    calls fn with each payload of that event; returns the function that stops it.
//
// Two transports, chosen at the first call:
//
// - In the application's web views (WebKitGTK) the host registers a script-message handler with
//   reply named "velkor": each call posts {name, args} to window.webkit.messageHandlers.velkor and
//   the reply is {ok: true, value} or {ok: false, error}. The host delivers an event by evaluating
//   window.__velkorEvent(event, payload).
//
// - Under test the page talks to a WebSocket on loopback whose address the test host puts in
//   window.__velkorTestBridge before the page's scripts run, or in the page's `bridge` query
//   parameter. A call is {id, name, args}, its answer {id, ok, value|error}; an event is
//   {event, payload}.

export const MESSAGE_HANDLER = 'velkor';
export const EVENT_FUNCTION = '__velkorEvent';
export const TEST_BRIDGE_GLOBAL = '__velkorTestBridge';

/** A failure as the screens take it: a {code, detail} object stays as it is, anything else is unexpected. */
export function normaliseFailure(value) {
  if (value !== null && typeof value === 'object' && 'code' in value && 'detail' in value) return value;
  return { code: 'unexpected', detail: textForm(value) };
}

function textForm(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

const listeners = new Map();

/** Hands one event to its listeners; a listener that throws does not keep it from the others. */
export function deliver(event, payload) {
  for (const fn of [...(listeners.get(event) ?? [])]) {
    try {
      fn(payload);
    } catch (error) {
      console.error(`listener of ${event} failed`, error);
    }
  }
}

// Replies that are not {ok, ...} objects are the bridge's own fault.
function settle(reply) {
  if (reply === null || typeof reply !== 'object' || typeof reply.ok !== 'boolean') {
    throw 'the command bridge gave a malformed answer';
  }
  if (!reply.ok) throw reply.error;
  return reply.value ?? null;
}

function webkitTransport(handler) {
  return {
    call: (name, args) => Promise.resolve(handler.postMessage({ name, args })).then(settle),
  };
}

/**
 * The test bridge over a WebSocket. Calls made before the socket opens wait for it; a socket that
 * closes fails the calls still waiting, and the next call opens a new one.
 */
export function socketTransport(address, onEvent, Socket = globalThis.WebSocket) {
  let socket = null;
  let nextId = 1;
  const waiting = new Map();
  const unsent = [];

  function open() {
    socket = new Socket(address);
    const own = socket;
    own.onopen = () => {
      for (const text of unsent.splice(0)) own.send(text);
    };
    own.onmessage = (message) => {
      let data;
      try {
        data = JSON.parse(message.data);
      } catch {
        return;
      }
      if (data === null || typeof data !== 'object') return;
      if (typeof data.event === 'string') {
        onEvent(data.event, data.payload ?? null);
      } else if (waiting.has(data.id)) {
        const done = waiting.get(data.id);
        waiting.delete(data.id);
        done(data);
      }
    };
    own.onclose = () => {
      if (socket !== own) return;
      socket = null;
      unsent.length = 0;
      const left = [...waiting.values()];
      waiting.clear();
      for (const done of left) done({ ok: false, error: 'the command bridge closed' });
    };
  }

  return {
    open() {
      if (socket === null) open();
    },
    call(name, args) {
      if (socket === null) open();
      const id = nextId++;
      const text = JSON.stringify({ id, name, args });
      const answer = new Promise((resolve) => waiting.set(id, resolve));
      if (socket.readyState === 1) socket.send(text);
      else unsent.push(text);
      return answer.then(settle);
    },
  };
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

/** The test bridge's address, only when it is a ws:// address on loopback (the interface talks to nothing else). */
export function testBridgeAddress(injected, search) {
  const given = injected ?? new URLSearchParams(search ?? '').get('bridge');
  if (typeof given !== 'string') return null;
  let url;
  try {
    url = new URL(given);
  } catch {
    return null;
  }
  return url.protocol === 'ws:' && LOOPBACK_HOSTS.has(url.hostname) ? url.href : null;
}

let transport;

function chooseTransport() {
  const page = globalThis.window;
  if (page === undefined) return null;
  page[EVENT_FUNCTION] = deliver;
  const handler = page.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (handler) return webkitTransport(handler);
  const address = testBridgeAddress(page[TEST_BRIDGE_GLOBAL], page.location?.search);
  if (address === null) return null;
  const socket = socketTransport(address, deliver);
  socket.open();
  return socket;
}

function currentTransport() {
  if (transport === undefined) transport = chooseTransport();
  return transport;
}

/** Calls a command by name with camelCase argument keys. */
export async function invoke(name, args = {}) {
  const through = currentTransport();
  try {
    if (through === null) throw 'no command bridge is available';
    return await through.call(name, args);
  } catch (failure) {
    throw normaliseFailure(failure);
  }
}

/** Subscribes to an event; the returned function removes the subscription. */
export function listen(event, fn) {
  currentTransport();
  let set = listeners.get(event);
  if (set === undefined) listeners.set(event, (set = new Set()));
  // A wrapper of its own, so the same function listening twice is removed once per subscription.
  const own = (payload) => fn(payload);
  set.add(own);
  return () => {
    set.delete(own);
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
  };
}

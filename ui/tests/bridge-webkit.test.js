import assert from 'node:assert/strict';
import { test } from 'node:test';

// The application's web view: a script-message handler with reply, and events evaluated by the host.
const posted = [];
let reply;
globalThis.window = {
  webkit: {
    messageHandlers: {
      velkor: {
        postMessage(message) {
          posted.push(message);
          return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
        },
      },
    },
  },
};
const { invoke, listen } = await import('../src/lib/bridge.js');

test('calls through the message handler', async () => {
  const planLimit = { code: 'planLimit', detail: 'full See plans: https://console.velkor.io/billing/x' };
  const cases = [
    ['answer', { ok: true, value: { state: 'running' } }, { value: { state: 'running' } }],
    ['false is an answer', { ok: true, value: false }, { value: false }],
    ['null answer', { ok: true, value: null }, { value: null }],
    ['no value member', { ok: true }, { value: null }],
    ['a command error', { ok: false, error: planLimit }, { error: planLimit }],
    ['the bridge text', { ok: false, error: 'Command Sign_out not found' }, { error: { code: 'unexpected', detail: 'Command Sign_out not found' } }],
    ['malformed reply', 'yes', { error: { code: 'unexpected', detail: 'the command bridge gave a malformed answer' } }],
    ['handler failure', new Error('handler is gone'), { error: { code: 'unexpected', detail: 'handler is gone' } }],
  ];
  for (const [name, answer, expected] of cases) {
    reply = answer;
    const got = await invoke('sign_out', { grant: 'g' }).then(
      (value) => ({ value }),
      (error) => ({ error }),
    );
    assert.deepEqual(got, expected, name);
    assert.deepEqual(posted.at(-1), { name: 'sign_out', args: { grant: 'g' } }, name);
  }
});

test('the host delivers events through the page function', () => {
  const got = [];
  const remove = listen('compute://navigate', (path) => got.push(path));
  window.__velkorEvent('compute://navigate', '/settings');
  remove();
  window.__velkorEvent('compute://navigate', '/');
  assert.deepEqual(got, ['/settings']);
});

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import {
  ERROR_TEXTS,
  EXAMPLE_SERVER_ADDRESS,
  failureText,
  indicatorLabel,
  planLink,
  relativeTime,
  sentenceOf,
} from '../src/lib/texts.js';

const repo = new URL('../../', import.meta.url);

describe('error sentences', () => {
  test('every code the backend can send has a sentence, and no other', () => {
    const source = readFileSync(new URL('client-core/src/errors/command_codes.cpp', repo), 'utf8');
    const names = source.slice(source.indexOf('"signInUnsupported"'), source.indexOf('"unexpected"') + 12);
    const backend = [...names.matchAll(/"(\w+)"/g)].map((m) => m[1]);
    assert.deepEqual(Object.keys(ERROR_TEXTS).sort(), backend.sort());
  });

  test('the bad-address sentence names the example address the backend uses', () => {
    const deployment = readFileSync(new URL('client-core/include/client_core/deployment.h', repo), 'utf8');
    assert.match(deployment, new RegExp(`kExampleApiOrigin = "${EXAMPLE_SERVER_ADDRESS}"`));
    assert.equal(
      ERROR_TEXTS.badServerAddress,
      'That is not a server address. It should look like https://api.example.com.',
    );
  });

  test('codes the interface does not know read as unexpected', () => {
    for (const code of ['somethingNew', '', 'toString', '__proto__', 'constructor', null, undefined, 7]) {
      assert.equal(sentenceOf(code), 'Something went wrong.', String(code));
    }
  });
});

describe('text and plan link of a failure', () => {
  const server = 'Your organization has reached its limit of 3 machines.';
  const plans = 'https://console.velkor.io/billing/plans/team';
  const cases = [
    ['plan limit with the plans page', 'planLimit', `${server} See plans: ${plans}`, server, plans],
    ['plan limit without a named plan', 'planLimit', server, server, null],
    ['plan limit with an empty detail', 'planLimit', '', ERROR_TEXTS.planLimit, null],
    ['plans page over http', 'planLimit', `${server} See plans: http://console.velkor.io/billing`, `${server} See plans: http://console.velkor.io/billing`, null],
    ['address with a blank in it', 'planLimit', `${server} See plans: https://a.io/x y`, `${server} See plans: https://a.io/x y`, null],
    ['suffix not at the end', 'planLimit', `${server} See plans: ${plans} today`, `${server} See plans: ${plans} today`, null],
    ['an address and nothing more', 'planLimit', `${server} See plans: https://`, `${server} See plans: https://`, null],
    ['only the link', 'planLimit', ` See plans: ${plans}`, '', plans],
    ['other codes keep their detail hidden', 'offline', 'curl: could not resolve host', ERROR_TEXTS.offline, null],
    ['a plans suffix on another code', 'notAllowed', `${server} See plans: ${plans}`, ERROR_TEXTS.notAllowed, null],
    ['unknown code', 'brandNew', 'detail', 'Something went wrong.', null],
  ];
  for (const [name, code, detail, text, link] of cases) {
    test(name, () => {
      assert.equal(failureText({ code, detail }), text);
      assert.equal(planLink({ code, detail }), link);
    });
  }

  test('a failure that is not a CommandError', () => {
    for (const failure of [null, undefined, 'text', {}]) {
      assert.equal(failureText(failure), 'Something went wrong.');
      assert.equal(planLink(failure), null);
    }
  });
});

describe('relative time', () => {
  const minute = 60_000;
  const now = 1_700_000_000_000;
  const cases = [
    [0, 'just now'],
    [59_999, 'just now'],
    [-5 * minute, 'just now'],
    [minute, '1 minute ago'],
    [2 * minute, '2 minutes ago'],
    [59 * minute + 59_999, '59 minutes ago'],
    [60 * minute, '1 hour ago'],
    [61 * minute, '1 hour ago'],
    [119 * minute, '1 hour ago'],
    [2 * 60 * minute, '2 hours ago'],
    [24 * 60 * minute - 1, '23 hours ago'],
    [24 * 60 * minute, '1 day ago'],
    [49 * 60 * minute, '2 days ago'],
    [400 * 24 * 60 * minute, '400 days ago'],
  ];
  for (const [ago, text] of cases) {
    test(`${ago} ms ago`, () => assert.equal(relativeTime(now - ago, now), text));
  }
});

test('indicator label', () => {
  const cases = [
    [[{ session_id: 'a', viewer: 'Ada' }], 'Ada is viewing your screen'],
    [[{ session_id: 'a', viewer: null }], 'Someone is viewing your screen'],
    [[{ session_id: 'a', viewer: 'Ada' }, { session_id: 'b', viewer: 'Bo' }], '2 people are viewing your screen'],
  ];
  for (const [sessions, label] of cases) assert.equal(indicatorLabel(sessions), label);
});

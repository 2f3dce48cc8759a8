import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as setupLogic from '../src/lib/setup.js';

const { addressInDetail, approvedFields, joinCall, signedInName, signInArgs, stepCaption, stepIndex, stepNames, submitForm, verificationHost, waitForApproval } = setupLogic;

const setupWorkspaces = [
  { org_id: 'o1', org_name: 'Acme', workspace_id: 'w1', workspace_name: 'Lab' },
  { org_id: 'o1', org_name: 'Acme', workspace_id: 'w2', workspace_name: 'Ops' },
];

describe('setup steps', () => {
  test('the step follows the prompt and the outcome, and is captioned by its name', () => {
    const cases = [
      [null, null, false, 'Step 1 of 3 · Connect'],
      [{ user_code: 'X' }, null, false, 'Step 2 of 3 · Sign in'],
      [null, { workspaces: [] }, false, 'Step 3 of 3 · Where it joins'],
      [{ user_code: 'X' }, { workspaces: [] }, true, 'Step 3 of 3 · Recovery grant'],
      [null, null, true, 'Step 1 of 3 · Restore'],
    ];
    for (const [prompt, outcome, restore, caption] of cases) {
      assert.equal(stepCaption(stepIndex(prompt, outcome), stepNames(restore)), caption);
    }
  });
});

describe('after approval', () => {
  test('the first workspace is chosen and the default name filled in; no workspace means a grant', () => {
    const some = approvedFields({ workspaces: setupWorkspaces, default_machine_name: 'desk' });
    assert.deepEqual(
      { ...some, outcome: undefined },
      { outcome: undefined, prompt: null, machineName: 'desk', workspace: 'o1/w1', useGrant: false },
    );
    const none = approvedFields({ workspaces: [], default_machine_name: 'desk' });
    assert.equal(none.useGrant, true);
    assert.equal(none.workspace, '');
  });

  test('the person is named by email, else by display name', () => {
    assert.equal(signedInName({ email: 'a@b.c', display_name: 'Ann' }), 'a@b.c');
    assert.equal(signedInName({ email: '', display_name: 'Ann' }), 'Ann');
  });
});

describe('calls the setup makes', () => {
  test('sign-in passes an origin only when one was typed', () => {
    assert.deepEqual(signInArgs(''), {});
    assert.deepEqual(signInArgs('   '), {});
    assert.deepEqual(signInArgs(' https://api.x.io '), { apiOrigin: 'https://api.x.io' });
  });

  test('join enrols with the trimmed grant or in the chosen workspace with the trimmed name', () => {
    const outcome = { workspaces: setupWorkspaces };
    const cases = [
      [{ useGrant: true, grant: ' g1 ', outcome, workspace: 'o1/w1', machineName: 'x' }, ['enroll_with_grant', { grant: 'g1' }]],
      [
        { useGrant: false, grant: '', outcome, workspace: 'o1/w2', machineName: ' desk ' },
        ['enroll_in_workspace', { orgId: 'o1', workspaceId: 'w2', machineName: 'desk' }],
      ],
      // Spaces only go out empty, so the backend answers that a name is needed.
      [
        { useGrant: false, grant: '', outcome, workspace: 'o1/w1', machineName: '   ' },
        ['enroll_in_workspace', { orgId: 'o1', workspaceId: 'w1', machineName: '' }],
      ],
    ];
    for (const [form, call] of cases) assert.deepEqual(joinCall(form), call);
  });
});

describe('addresses shown by the setup', () => {
  test('the browser host, or the whole text when it is no address', () => {
    const cases = [
      ['https://login.example.com/device?x=1', 'login.example.com'],
      ['http://127.0.0.1:8080/d', '127.0.0.1:8080'],
      ['not an address', 'not an address'],
    ];
    for (const [uri, host] of cases) assert.equal(verificationHost(uri), host);
  });

  test('the first http or https address in a detail', () => {
    const cases = [
      ['use https://api.example.com/v1 instead, not http://x', 'https://api.example.com/v1'],
      ['answers as http://10.0.0.1:9000.', 'http://10.0.0.1:9000.'],
      ['ftp://x and no web address', null],
      ['', null],
    ];
    for (const [detail, address] of cases) assert.equal(addressInDetail(detail), address);
  });
});

describe('submitting a form', () => {
  test('busy while it runs, the failure normalised, the last failure and copy mark cleared', async () => {
    const form = { busy: false, error: { code: 'offline', detail: '' }, addressCopied: true };
    let busyInside;
    await submitForm(form, async () => {
      busyInside = form.busy;
      assert.equal(form.error, null);
      assert.equal(form.addressCopied, false);
    });
    assert.equal(busyInside, true);
    assert.deepEqual(form, { busy: false, error: null, addressCopied: false });

    await submitForm(form, async () => {
      throw new Error('boom');
    });
    assert.deepEqual(form.error, { code: 'unexpected', detail: 'boom' });
    assert.equal(form.busy, false);

    await submitForm(form, async () => {
      throw { code: 'nameRequired', detail: 'empty' };
    });
    assert.deepEqual(form.error, { code: 'nameRequired', detail: 'empty' });
  });
});

describe('waiting for approval', () => {
  const approved = { workspaces: [] };
  const denied = { code: 'signInDenied', detail: 'denied' };
  const cases = [
    ['approved', async () => approved, false, { outcome: approved }],
    ['refused', async () => Promise.reject(denied), false, { error: denied }],
    ['approved after a cancel', async () => approved, true, null],
    ['refused after a cancel', async () => Promise.reject(denied), true, null],
  ];
  for (const [name, answer, cancelled, expected] of cases) {
    test(name, async () => {
      let generation = 3;
      const call = async (command) => {
        assert.equal(command, 'complete_sign_in');
        if (cancelled) generation += 1;
        return answer();
      };
      assert.deepEqual(await waitForApproval(call, generation, () => generation), expected);
    });
  }
});

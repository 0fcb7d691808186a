import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  adminWord,
  agentCardText,
  approverMethod,
  approverView,
  captureFailureText,
  decidableRequests,
  onboarding,
  osWord,
  platformOf,
  platformWord,
  remotePrompt,
} from '../src/logic.js';
import { RemoteControl } from '../src/remote_control.js';

test('one word for each system, whatever spelling came', () => {
  const cases = [
    ['darwin', 'macos', 'Mac'],
    ['macOS', 'macos', 'Mac'],
    ['macos', 'macos', 'Mac'],
    ['windows', 'windows', 'PC'],
    ['Windows', 'windows', 'PC'],
    ['linux', 'linux', 'computer'],
    [undefined, '', 'computer'],
  ];
  for (const [input, word, name] of cases) {
    assert.equal(osWord(input), word, String(input));
    assert.equal(platformWord(input), name, String(input));
  }
});

test('the words for this system, with and without the program saying which it is', () => {
  const cases = [
    // Platform's answer -> the word for this computer, the agents' account
    ['linux', 'computer', 'root'],
    [undefined, 'computer', 'root'],
    ['', 'computer', 'root'],
    ['windows', 'PC', 'administrator'],
  ];
  for (const [answer, word, admin] of cases) {
    const platform = platformOf(answer);
    assert.equal(platformWord(platform), word, String(answer));
    assert.equal(adminWord(platform), admin, String(answer));
  }
  assert.equal(platformOf(undefined), 'linux');
  assert.equal(approverMethod, 'your password');
});

test('first-run guidance moves only forward', () => {
  const cases = [
    // stored, screen, saw a sign-in screen this run -> guide, store now
    ['new', 'main', false, null, 'done'],
    ['garbage', 'main', false, null, 'done'],
    ['new', 'signed-out', true, 'welcome', null],
    ['new', 'signing-in', true, 'welcome', null],
    ['welcomed', 'signed-out', true, null, null],
    ['welcomed', 'main', true, 'connected', null],
    ['new', 'main', true, 'connected', null],
    ['done', 'main', true, null, null],
    ['done', 'signed-out', true, null, null],
    ['welcomed', 'approval', true, null, null],
  ];
  for (const [stored, screen, saw, guide, store] of cases) {
    assert.deepEqual(onboarding(stored, screen, saw), { guide, store }, `${stored} ${screen} ${saw}`);
  }
});

test('the agent card', () => {
  const r = { id: '1', agent: 'Claude', machine: 'desk', kind: 'run', from: 'laptop', canDecide: true };
  assert.deepEqual(agentCardText(r, 'your password', 0), {
    title: 'Claude wants to run a command on desk',
    asked: 'Asked on laptop',
    note: 'It runs as root on desk. Only allow what you understand. Allowing asks for your password.',
  });
  assert.match(agentCardText(r, 'your password', 0, 'administrator').note, /^It runs as administrator on desk\./);
  assert.equal(adminWord('linux'), 'root');
  assert.equal(adminWord('windows'), 'administrator');
  const dash = agentCardText({ ...r, kind: 'write', dashboard: true, requester: 'ann' }, 'your password', 2);
  assert.equal(dash.title, 'Claude wants to change a file on desk');
  assert.equal(dash.asked, 'Asked through the dashboard for ann');
  assert.match(dash.note, /asks for your password\. 2 more waiting\.$/);
  // A kind the card does not know: the title without a verb.
  assert.equal(agentCardText({ ...r, kind: 'dance' }, 'x', 0).title, 'Claude wants to desk');
  const snap = {
    agentRequests: [
      { ...r, id: 'a', canDecide: false },
      { ...r, id: 'b' },
    ],
  };
  assert.deepEqual(
    decidableRequests(snap).map((x) => x.id),
    ['b'],
  );
});

test('the approver section', () => {
  const when = (/** @type {string} */ at) => `at ${at}`;
  const base = { available: true, method: 'your password', deviceOnly: false };
  const cases = [
    [{ ...base }, false, 'Allow requests on this computer', /^Answer agents' requests here/, ['SetUpApprover']],
    [{ ...base }, true, 'Allow requests on this computer', /^Waiting for your password…$/, ['SetUpApprover']],
    [
      { ...base, set: true, fingerprint: 'AB12' },
      false,
      'Waiting for you to confirm it',
      /^Its code is AB12\./,
      ['RemoveApprover'],
    ],
    [
      { ...base, set: true, confirmed: true, activeAt: '2030-01-01', fingerprint: 'AB12' },
      false,
      'Starts working soon',
      /^Confirmed\. It starts working at 2030-01-01; .* Its code is AB12\.$/,
      ['RemoveApprover'],
    ],
    [
      { ...base, set: true, confirmed: true, deviceOnly: true },
      false,
      'Requests are allowed here',
      /^Requests from your agents show here\. Each Allow asks for your password\.$/,
      ['RemoveApprover', 'TurnOffDeviceOnly'],
    ],
    [
      { ...base, mismatch: true },
      false,
      'Allow requests on this computer',
      /^Your workspace has a different key/,
      ['RemoveApprover'],
    ],
    [{ available: false, why: 'No polkit here.' }, false, 'Allow requests on this computer', /^No polkit here\.$/, []],
    [{ available: false }, false, 'Allow requests on this computer', /^Not available on this computer\.$/, []],
  ];
  for (const [st, settingUp, title, text, calls] of cases) {
    const v = approverView(st, { settingUp, when });
    assert.equal(v.title, title, JSON.stringify(st));
    assert.match(v.text, text, JSON.stringify(st));
    assert.deepEqual(
      v.buttons.map((b) => b.call),
      calls,
      JSON.stringify(st),
    );
  }
  assert.equal(approverView({ ...base, set: true }).pollConfirm, true);
  assert.equal(approverView({ ...base, set: true, confirmed: true }).allowedHere, true);
});

test('the remote-control prompt and failure texts', () => {
  assert.deepEqual(remotePrompt({ name: 'laptop', fqdn: 'laptop.x.net' }, [], 'computer'), {
    title: 'laptop wants to control this computer',
    warning: '',
    note: '',
    remember: true,
  });
  // This machine's own test view has no full name either, but it is no
  // stranger: no warning, and nothing to remember.
  assert.deepEqual(remotePrompt({ name: 'desk', fqdn: '', self: true }, [], 'computer'), {
    title: 'desk wants to control this computer',
    warning: '',
    note: "It's this computer viewing itself, for a test.",
    remember: false,
  });
  assert.equal(remotePrompt({ name: 'laptop', fqdn: 'laptop.x.net' }, ['remote-ask-always'], 'PC').remember, false);
  const byId = remotePrompt({ name: 'someone', fqdn: '' }, [], 'PC');
  assert.equal(byId.warning, "This computer isn't in your network. It used this computer's ID.");
  assert.equal(byId.remember, false);
  assert.equal(
    captureFailureText(new Error('Share the whole screen, not a window.')),
    'Share the whole screen, not a window.',
  );
  assert.equal(captureFailureText(new Error('NotAllowedError')), "Couldn't share this screen");
});

// A RemoteControl whose bound calls are recorded and answered by answers.
function recorder(answers = {}) {
  const calls = [];
  const toasts = [];
  const rc = new RemoteControl({
    call: async (method, ...args) => {
      calls.push([method, ...args]);
      const a = answers[method];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? a(...args) : a;
    },
    toast: (t) => toasts.push(t),
  });
  return { rc, calls, toasts };
}

test('remote control: answering a request sends the exact decision', async () => {
  const cases = [
    // allow, the switch, request fqdn -> RemoteDecide's arguments
    [true, true, 'laptop.x.net', ['r1', true, true, 'laptop.x.net']],
    [true, false, 'laptop.x.net', ['r1', true, false, 'laptop.x.net']],
    [false, true, 'laptop.x.net', ['r1', false, false, 'laptop.x.net']],
    [true, false, '', ['r1', true, false, '']],
  ];
  for (const [allow, remember, fqdn, args] of cases) {
    const { rc, calls } = recorder();
    rc.onRequest({ id: 'r1', name: 'laptop', fqdn });
    await rc.answer(allow, remember);
    assert.deepEqual(calls, [['RemoteDecide', ...args]]);
    assert.equal(rc.request, null);
  }
  const { rc } = recorder();
  rc.onRequest({ id: 'old', name: 'a' });
  rc.onRequest({ id: 'new', name: 'b' });
  rc.onRequestDone('old');
  assert.equal(rc.request?.id, 'new', 'a done for an older request leaves the newer one');
  rc.onRequestDone('new');
  assert.equal(rc.request, null);
});

test('remote control: a session asks the program to capture this screen', async () => {
  const { rc, calls } = recorder({ RemoteCaptureURL: (id) => `http://127.0.0.1:5/c?t=x&id=${id}` });
  await rc.onStart({ id: 's1', name: 'laptop' });
  assert.deepEqual(calls, [['RemoteCaptureURL', 's1']]);
  assert.equal(rc.session?.id, 's1');
  assert.equal(rc.captureURL, 'http://127.0.0.1:5/c?t=x&id=s1');
  await rc.stop();
  assert.deepEqual(calls.at(-1), ['RemoteStop']);
  rc.onEnd('s1');
  assert.equal(rc.session, null);
  assert.equal(rc.captureURL, '');
});

test('remote control: a page that loads during a session or a request still shows it, once', async () => {
  const s1 = { id: 's1', name: 'laptop' };
  const r1 = { id: 'r1', name: 'nas', fqdn: 'nas.x.net' };
  const url = (id) => `http://127.0.0.1:5/c?id=${id}`;
  const sorted = (calls) => calls.map((c) => c.join(' ')).sort();
  // What began before the page: the program tells of it.
  for (const [what, running, waiting, want] of /** @type {const} */ ([
    ['a session', s1, null, ['RemoteCaptureURL s1', 'RemoteRunning', 'RemoteWaiting']],
    ['a request', null, r1, ['RemoteRunning', 'RemoteWaiting']],
    ['neither', null, null, ['RemoteRunning', 'RemoteWaiting']],
  ])) {
    const late = recorder({ RemoteRunning: running, RemoteWaiting: waiting, RemoteCaptureURL: url });
    await late.rc.resume();
    assert.deepEqual(sorted(late.calls), want, what);
    assert.equal(late.rc.session?.id, running?.id, what);
    assert.equal(late.rc.captureURL, running ? url(running.id) : '', what);
    assert.equal(late.rc.request?.id, waiting?.id, what);
    // The events arriving too, or the page asking again, change nothing:
    // one capture per session.
    if (running) await late.rc.onStart(running);
    if (waiting) late.rc.onRequest(waiting);
    await late.rc.resume();
    assert.equal(late.calls.filter(([m]) => m === 'RemoteCaptureURL').length, running ? 1 : 0, what);
    assert.equal(late.rc.request?.id, waiting?.id, what);
  }

  // Events while a question was out are newer than its answer; the other
  // question's answer still counts.
  const captured = (rc, calls) => calls.some(([m, id]) => m === 'RemoteCaptureURL' && id === 's1');
  for (const [what, event, check] of /** @type {const} */ ([
    ['the session ended', (rc) => rc.onEnd('s1'), (rc, calls) => !rc.session && !captured(rc, calls)],
    [
      'a newer session started',
      (rc) => rc.onStart({ id: 's2', name: 'nas' }),
      (rc, calls) => rc.session?.id === 's2' && !captured(rc, calls),
    ],
    ['the request was done', (rc) => rc.onRequestDone('r1'), (rc, calls) => !rc.request && captured(rc, calls)],
    [
      'a newer request came',
      (rc) => rc.onRequest({ id: 'r2', name: 'pc' }),
      (rc, calls) => rc.request?.id === 'r2' && captured(rc, calls),
    ],
  ])) {
    const answer = {};
    const slow = (m) => () => new Promise((r) => (answer[m] = r));
    const raced = recorder({ RemoteRunning: slow('running'), RemoteWaiting: slow('waiting'), RemoteCaptureURL: url });
    const resumed = raced.rc.resume();
    await event(raced.rc);
    answer.running(s1);
    answer.waiting(r1);
    await resumed;
    assert.ok(check(raced.rc, raced.calls), what);
  }
});

test('remote control: a capture that fails ends the session; a late answer is dropped', async () => {
  const failed = recorder({ RemoteCaptureURL: new Error('Share the whole screen, not a window.') });
  await failed.rc.onStart({ id: 's1', name: 'laptop' });
  assert.deepEqual(failed.calls, [['RemoteCaptureURL', 's1'], ['RemoteStop']]);
  assert.deepEqual(failed.toasts, ['Share the whole screen, not a window.']);

  let release;
  const late = recorder({ RemoteCaptureURL: () => new Promise((r) => (release = r)) });
  const started = late.rc.onStart({ id: 's1', name: 'laptop' });
  late.rc.onEnd('s1');
  release('http://127.0.0.1:5/c?id=s1');
  await started;
  assert.equal(late.rc.captureURL, '', 'the session ended before the address came');
  assert.deepEqual(late.calls, [['RemoteCaptureURL', 's1']], 'nothing stopped twice');
});

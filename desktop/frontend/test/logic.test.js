import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ConnectionWish,
  TOAST_MS,
  TOAST_ACTION_MS,
  Toasts,
  asSentence,
  chooseScreen,
  exitNodeChoices,
  networkName,
  peerBadge,
  platformWord,
  run,
  sortPeers,
  statusCard,
  timeSince,
  updateUnavailable,
} from '../src/logic.js';

test('the screen for a state', () => {
  const cases = [
    ['no state yet', null, 'loading'],
    ['setup pending', { service: false, setup: 'update' }, 'setup'],
    ['service not running', { service: false }, 'no-service'],
    ['service answered with an error', { service: true, error: 'boom' }, 'error'],
    ['signed out', { service: true, snap: { backendState: 'NeedsLogin' } }, 'signed-out'],
    ['signing in', { service: true, snap: { backendState: 'LoggingIn', authUrl: 'https://s/a/1' } }, 'signing-in'],
    // No page to finish on yet (an unreachable server): the sign-in screen stays.
    ['signing in, no page yet', { service: true, snap: { backendState: 'LoggingIn' } }, 'signing-in'],
    ['approval', { service: true, snap: { backendState: 'NeedsApproval' } }, 'approval'],
    ['starting', { service: true, snap: { backendState: 'Starting' } }, 'main'],
    ['running', { service: true, snap: { backendState: 'Running' } }, 'main'],
    ['stopped', { service: true, snap: { backendState: 'Stopped' } }, 'main'],
  ];
  for (const [name, state, want] of cases) assert.equal(chooseScreen(state), want, name);
});

test('texts as sentences', () => {
  const cases = [
    ['', ''],
    ['   ', ''],
    ['exit node offline', 'Exit node offline.'],
    ['  done! ', 'Done!'],
    ['really?', 'Really?'],
    ['wait…', 'Wait…'],
    ['Already.', 'Already.'],
  ];
  for (const [input, want] of cases) assert.equal(asSentence(input), want, JSON.stringify(input));
});

test('why no update is offered', () => {
  const cases = [
    ['no status yet', undefined, ''],
    ['an install that updates itself', { current: '0.8.23', available: false }, ''],
    [
      'a build without a release key',
      { current: '0.8.23', unsupported: "this build can't update itself (no release key)" },
      "This build can't update itself (no release key).",
    ],
    [
      'a package install',
      { current: '0.8.23', unsupported: 'installed from the Debian package vintrel: update it with apt' },
      'Installed from the Debian package vintrel: update it with apt.',
    ],
  ];
  for (const [name, update, want] of cases) assert.equal(updateUnavailable(update), want, name);
});

test('time since a moment', () => {
  const now = Date.parse('2024-05-01T12:00:00Z');
  const cases = [
    ['not a time', 'soon', 'recently'],
    ['in the future', '2024-05-01T12:00:10Z', 'recently'],
    ['89 s', '2024-05-01T11:58:31Z', 'just now'],
    ['90 s', '2024-05-01T11:58:30Z', '2m ago'],
    ['59 min', '2024-05-01T11:01:00Z', '59m ago'],
    ['an hour', '2024-05-01T11:00:00Z', '1h ago'],
    ['a day', '2024-04-30T12:00:00Z', '1d ago'],
  ];
  for (const [name, moment, want] of cases) assert.equal(timeSince(moment, now), want, name);
});

test('platform words and network names', () => {
  assert.equal(platformWord('windows'), 'PC');
  assert.equal(platformWord('darwin'), 'Mac');
  assert.equal(platformWord('linux'), 'computer');
  assert.equal(networkName('desk.acme.vintrel.example'), 'acme');
  assert.equal(networkName('desk.vintrel.example'), 'desk.vintrel.example');
  assert.equal(networkName(undefined), '');
});

const peer = (name, online, path, extra = {}) => ({ name, ipv4: `100.64.0.${name.length}`, online, path, ...extra });

test('the status card', () => {
  const now = 1_000_000;
  const running = (peers, self) => ({ backendState: 'Running', peers, self });
  const cases = [
    ['off while running', { wish: false, snap: running([]) }, ['busy', 'Disconnecting…', 'Closing the secure tunnel']],
    [
      'off and stopped',
      { wish: false, snap: { backendState: 'Stopped' } },
      ['off', 'Disconnected', "This computer can't reach your devices"],
    ],
    [
      'on, starting',
      { wish: true, snap: { backendState: 'Starting' } },
      ['busy', 'Connecting…', 'Starting the secure tunnel'],
    ],
    [
      'on, stopped',
      { wish: true, snap: { backendState: 'Stopped' } },
      ['busy', 'Connecting…', 'Waking the Velmora service'],
    ],
    [
      'up, no path yet',
      { wish: true, snap: running([peer('a', true, 'none')]) },
      ['on', 'Connected', 'Tunnel is up · reaching your devices…'],
    ],
    [
      'some reached',
      { wish: true, snap: running([peer('a', true, 'direct'), peer('bb', true, 'none')]) },
      ['on', 'Connected', 'Reached 1 of 2 devices so far…'],
    ],
    [
      'relayed, 60 s after it came up',
      {
        wish: true,
        snap: running([peer('a', true, 'relay'), peer('bb', true, 'relay')]),
        runningSince: now - 60_000,
        now,
      },
      ['on', 'Connected', '2 devices reachable. Finding a faster path to 2…'],
    ],
    [
      'relayed, 150 s after it came up',
      { wish: true, snap: running([peer('a', true, 'relay')]), runningSince: now - 150_000, now },
      ['on', 'Connected', 'Private network'],
    ],
    [
      'the relayed ones are counted',
      {
        wish: true,
        snap: running([peer('a', true, 'relay'), peer('b', true, 'direct'), peer('c', true, 'relay')]),
        runningSince: now - 1_000,
        now,
      },
      ['on', 'Connected', '3 devices reachable. Finding a faster path to 2…'],
    ],
    [
      'a machine name without a network name',
      { wish: true, snap: running([peer('a', true, 'direct')], { fqdn: 'desk.vintrel.example' }) },
      ['on', 'Connected', 'Private network'],
    ],
    [
      'with the network name',
      { wish: true, snap: running([peer('a', true, 'direct')], { fqdn: 'desk.acme.vintrel.example' }) },
      ['on', 'Connected', 'Private network · acme'],
    ],
  ];
  for (const [name, input, [tone, title, line]] of cases) {
    assert.deepEqual(statusCard(input), { tone, title, line }, name);
  }
});

test('the switch keeps the fresh choice until the service catches up', () => {
  const w = new ConnectionWish();
  assert.equal(w.value(true), true);
  const flip = w.set(false);
  assert.equal(w.value(true), false, 'optimistic while the service still wants it running');
  assert.equal(w.value(false), false, 'the service caught up');
  w.settle(flip);
  assert.equal(w.value(false), false);

  const first = w.set(true);
  const second = w.set(false);
  w.settle(first);
  assert.equal(w.value(false), false, 'an older flip does not drop a newer one');
  w.settle(second);
  assert.equal(w.value(false), false);

  w.set(true);
  assert.equal(w.value(false), true);
  assert.equal(w.value(true), true, 'a change of wantRunning drops the optimistic value');
  assert.equal(w.value(false), false);
});

test('peer badges and order', () => {
  const now = Date.parse('2024-05-01T12:00:00Z');
  assert.equal(peerBadge(peer('a', true, 'direct', { latencyMs: 3.6 })), 'Direct · 4 ms');
  // A machine next door answers in under half a millisecond: still measured.
  assert.equal(peerBadge(peer('a', true, 'direct', { latencyMs: 0 })), 'Direct · 0 ms');
  assert.equal(peerBadge(peer('a', true, 'direct', { latencyMs: 0.4 })), 'Direct · 0 ms');
  assert.equal(peerBadge(peer('a', true, 'relay')), 'Relayed');
  // Online on another path, or none yet: online, with its latency when known.
  assert.equal(peerBadge(peer('a', true, 'none')), 'Online');
  assert.equal(peerBadge(peer('a', true, '')), 'Online');
  assert.equal(peerBadge(peer('a', true, 'derp', { latencyMs: 40.2 })), 'Online · 40 ms');
  assert.equal(peerBadge(peer('a', false, 'none'), now), 'Offline');
  assert.equal(peerBadge(peer('a', false, 'none', { lastSeen: '2024-05-01T10:00:00Z' }), now), '2h ago');
  const sorted = sortPeers([peer('zed', true, 'direct'), peer('bob', false, ''), peer('amy', true, 'relay')]);
  assert.deepEqual(
    sorted.map((p) => p.name),
    ['amy', 'zed', 'bob'],
  );
});

test('exit-node choices', () => {
  const peers = [
    { name: 'NAS', ipv4: '100.64.0.2', online: true, exitNode: true },
    { name: 'old', ipv4: '100.64.0.3', online: false, exitNode: true },
    { name: 'laptop', ipv4: '100.64.0.4', online: true },
  ];
  const picked = exitNodeChoices({ exitNode: 'nas' }, peers);
  assert.deepEqual(
    picked.entries.map((e) => [e.label, e.detail, e.enabled, e.chosen]),
    [
      ['Nothing', "Use this computer's own internet", true, false],
      ['NAS', '100.64.0.2', true, true],
      ['old', 'Offline', false, false],
    ],
  );
  assert.equal(picked.chosen, true);
  const none = exitNodeChoices({}, [peers[2]], 'PC');
  assert.deepEqual(
    none.entries.map((e) => [e.label, e.detail, e.chosen]),
    [['Nothing', "Use this PC's own internet", true]],
  );
  assert.equal(none.anyOffer, false);
});

// Timers that run only when the test calls them.
function fakeTimers() {
  const timers = [];
  const fake = {
    setTimeout: (fn, ms) => timers.push({ fn, ms, live: true }) - 1,
    clearTimeout: (id) => {
      timers[id].live = false;
    },
  };
  return { timers, fake };
}

test('toasts: the newest replaces the older, gone after 1.8 s', () => {
  const { timers, fake } = fakeTimers();
  const shown = [];
  const t = new Toasts((text) => shown.push(text), fake);
  t.show('first');
  t.show('second');
  assert.deepEqual(shown, ['first', 'second']);
  assert.equal(timers[0].live, false);
  assert.equal(timers[1].ms, TOAST_MS);
  timers[1].fn();
  assert.deepEqual(shown, ['first', 'second', null]);
});

test('toasts: one with a button stays longer and hands the button over', () => {
  const { timers, fake } = fakeTimers();
  const shown = [];
  const t = new Toasts((text, action) => shown.push([text, action?.label]), fake);
  t.show('a.txt from nas, saved in Velmora Drops', { label: 'Show in folder', run: () => {} });
  assert.deepEqual(shown, [['a.txt from nas, saved in Velmora Drops', 'Show in folder']]);
  assert.equal(timers[0].ms, TOAST_ACTION_MS);
  t.show('plain');
  assert.equal(timers[1].ms, TOAST_MS);
  assert.deepEqual(shown[1], ['plain', undefined]);
});

test('run shows a failure as its text', async () => {
  const shown = [];
  const toasts = { show: (t) => shown.push(t) };
  assert.equal(await run(toasts, async () => 5), 5);
  assert.equal(
    await run(toasts, async () => {
      throw new Error('log in first');
    }),
    undefined,
  );
  await run(toasts, () => Promise.reject('plain text'));
  assert.deepEqual(shown, ['log in first', 'plain text']);
});

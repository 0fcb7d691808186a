import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  cardLists,
  cardReason,
  connectAction,
  errorText,
  formatID,
  ownMachine,
  parseRemoteID,
  suggestions,
} from '../src/screens/remote_home_logic.js';

test('remote ids', () => {
  for (const [text, id] of [
    ['123 456 789', '123456789'],
    ['123-456-789', '123456789'],
    ['12345678', null],
    ['1234567890', null],
    ['nas', null],
  ])
    assert.equal(parseRemoteID(text), id, text);
  assert.equal(formatID('123456789'), '123 456 789');
  assert.equal(formatID('12345'), '12345');
});

test('suggestions: name first, then online, at most six', () => {
  const peers = [
    { name: 'my-nas', ipv4: '100.64.0.2', online: true },
    { name: 'nas', ipv4: '100.64.0.3', online: false },
    { name: 'nas2', ipv4: '100.64.0.4', online: true },
  ];
  assert.deepEqual(
    suggestions(peers, ' NAS ').map((p) => p.name),
    ['nas2', 'nas', 'my-nas'],
  );
  assert.deepEqual(
    suggestions(peers, '100.64.0.3').map((p) => p.name),
    ['nas'],
  );
  assert.deepEqual(suggestions(peers, ''), []);
  const many = Array.from({ length: 9 }, (_, i) => ({ name: `pc${i}`, ipv4: `100.64.1.${i}` }));
  assert.equal(suggestions(many, 'pc').length, 6);
});

test('cards and why they cannot be connected', () => {
  const peers = [
    { name: 'nas', fqdn: 'nas.net.example', os: 'linux', online: true },
    { name: 'tv', fqdn: 'tv.net.example', os: 'android', online: true },
    { name: 'old', fqdn: 'old.net.example', os: 'windows', online: false },
  ];
  const sessions = {
    recent: [
      { fqdn: 'gone.net.example', name: 'gone', os: 'windows', remoteId: '123456789' },
      { fqdn: 'left.net.example', name: 'left', os: 'windows' },
      { fqdn: 'nas.net.example', name: 'nas-old-name', os: 'linux' },
    ],
    favorites: ['old.net.example', 'nowhere.example', 'gone.net.example'],
  };
  const lists = cardLists(peers, sessions);
  assert.deepEqual(
    lists.all.map((c) => c.name),
    ['nas', 'tv', 'old'],
  );
  assert.deepEqual(
    lists.recent.map((c) => c.name),
    ['gone', 'left', 'nas'],
  );
  assert.deepEqual(
    lists.favorites.map((c) => c.key),
    ['old.net.example', 'gone.net.example'],
  );
  const reasons = Object.fromEntries([...lists.all, ...lists.recent].map((c) => [c.key, cardReason(c)]));
  assert.deepEqual(reasons, {
    'nas.net.example': '',
    'tv.net.example': "Can't be controlled yet",
    'old.net.example': 'Offline',
    'gone.net.example': '',
    'left.net.example': 'Not in your network any more',
  });
  assert.deepEqual(connectAction(lists.recent[0]), { id: '123456789' });
  assert.deepEqual(connectAction(lists.recent[1]), { toast: 'left: not in your network any more' });
  assert.equal(connectAction(lists.all[0]).peer, peers[0]);
  assert.equal(errorText(new Error('Error: no machine has that ID')), 'no machine has that ID');
});

test("this machine's own test views are its own cards, not a machine that left", () => {
  const self = { name: 'desk', fqdn: 'desk.net.example', ipv4: '100.64.0.1', remoteId: '111222333' };
  // The viewer saved the test view as it saves any session.
  const sessions = { recent: [{ fqdn: 'desk.net.example', name: 'desk', os: 'linux', remoteId: '111222333' }] };
  const peers = [{ name: 'nas', fqdn: 'nas.net.example', os: 'linux', online: true }];
  const cases = [
    ['the test view offered', ['remote-desktop', 'remote-self'], '', { peer: true }],
    [
      'the test view no longer offered',
      ['remote-desktop'],
      'Viewing itself is turned off',
      { toast: 'desk: viewing itself is turned off' },
    ],
  ];
  for (const [name, features, reason, action] of cases) {
    const lists = cardLists(peers, sessions, ownMachine({ self, features }, 'linux'));
    const card = lists.recent[0];
    assert.equal(lists.all.length, 1, name);
    assert.equal(cardReason(card), reason, name);
    const a = connectAction(card);
    if (action.peer) {
      assert.equal(a.peer.ipv4, '127.0.0.1', name);
      assert.equal(a.peer.name, 'desk', name);
    } else {
      assert.deepEqual(a, action, name);
    }
  }
  assert.equal(ownMachine({ features: ['remote-self'] }, 'linux'), null, 'no self yet');
});

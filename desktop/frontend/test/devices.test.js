import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  canControl,
  canSend,
  canWake,
  dropTargetAt,
  emptyList,
  mergeTransfer,
  osLogo,
  receivedToast,
  transferLine,
  visiblePeers,
} from '../src/screens/devices_logic.js';
import { asSentence } from '../src/logic.js';

const snap = (extra = {}) => ({
  backendState: 'Running',
  self: { name: 'desk', user: 'ann@example.com', ipv4: '100.64.0.1' },
  features: ['remote-desktop'],
  ...extra,
});
const peer = (name, extra = {}) => ({
  name,
  ipv4: '100.64.0.2',
  os: 'linux',
  online: true,
  user: 'ann@example.com',
  ...extra,
});

test('what a row offers', () => {
  const cases = [
    // [name, snap, wish, peer, send, wake, control]
    ['own online machine', snap(), true, peer('nas'), true, false, true],
    ['wish off', snap(), false, peer('nas'), false, false, false],
    ['another owner', snap(), true, peer('tv', { user: 'bob@example.com', online: false }), false, false, false],
    ['no own user', snap({ self: { name: 'desk' } }), true, peer('nas', { online: false }), false, false, false],
    ['offline own machine', snap(), true, peer('nas', { online: false }), false, true, false],
    ['offline iOS in capitals', snap(), true, peer('phone', { online: false, os: 'iOS' }), false, false, false],
    ['offline Android', snap(), true, peer('tab', { online: false, os: 'android' }), false, false, false],
    ['drops off', snap({ features: ['file-drops-off', 'remote-desktop'] }), true, peer('nas'), false, false, true],
    ['no remote desktop', snap({ features: [] }), true, peer('nas'), true, false, false],
    ['an OS not controlled', snap(), true, peer('pi', { os: 'freebsd' }), true, false, false],
    ['not running yet', snap({ backendState: 'Starting' }), true, peer('nas'), false, false, true],
  ];
  for (const [name, s, wish, p, send, wake, control] of cases) {
    assert.equal(canSend(s, wish, p), send, `${name}: send`);
    assert.equal(canWake(s, wish, p), wake, `${name}: wake`);
    assert.equal(canControl(s, wish, p), control, `${name}: control`);
  }
});

test('search, pill and sort', () => {
  const peers = [
    peer('zeta', { ipv4: '100.64.0.9' }),
    peer('Alpha', { ipv4: '100.64.0.3', online: false }),
    peer('beta', { ipv4: '100.64.0.4', fqdn: 'beta.net.example' }),
  ];
  assert.deepEqual(
    visiblePeers(peers, 'all', '').map((p) => p.name),
    ['beta', 'zeta', 'Alpha'],
  );
  assert.deepEqual(
    visiblePeers(peers, 'online', '').map((p) => p.name),
    ['beta', 'zeta'],
  );
  assert.deepEqual(visiblePeers(peers, 'all', '100.64').length, 3);
  assert.deepEqual(
    visiblePeers(peers, 'all', 'ALPHA').map((p) => p.name),
    ['Alpha'],
  );
  assert.deepEqual(
    visiblePeers(peers, 'all', 'net.example').map((p) => p.name),
    ['beta'],
  );
  assert.deepEqual(emptyList([], [], ''), {
    title: 'No other devices yet',
    line: 'Install Velmora on another computer or a server and sign in with the same account.',
  });
  assert.equal(emptyList(peers, [], ' qq ').line, 'No devices match “qq”.');
  assert.equal(emptyList(peers, [], '').line, 'None of your devices are online.');
  assert.equal(emptyList(peers, [peers[0]], ''), null);
});

test('transfer lines', () => {
  const cases = [
    [{ state: 'sending', name: 'a.txt', file: 1, files: 1, sent: 50, total: 200 }, 'Sending a.txt', 25],
    [{ state: 'sending', name: 'b.txt', file: 2, files: 3, sent: 5, total: 0 }, 'Sending b.txt · 2 of 3', 0],
    [{ state: 'sending', name: 'c', file: 1, files: 1, sent: 300, total: 200 }, 'Sending c', 100],
    [{ state: 'done', name: 'a.txt', file: 1, files: 1 }, 'Sent a.txt'],
    [{ state: 'done', file: 3, files: 3, sent: 9, total: 9 }, 'Sent 3 files'],
    [{ state: 'canceled', file: 2, files: 3 }, 'Stopped sending at 2 of 3'],
    [{ state: 'canceled', file: 1, files: 1 }, 'Stopped sending'],
    [{ state: 'failed', name: 'x', file: 1, files: 3, error: 'it refused' }, "x wasn't sent (1 of 3). It refused."],
    [{ state: 'failed', file: 1, files: 1 }, 'Something went wrong.'],
  ];
  for (const [t, text, percent] of cases) {
    const l = transferLine(t, asSentence);
    assert.equal(l.text, text);
    if (percent !== undefined) assert.equal(l.percent, percent);
  }
  // Newer keys replace older ones; "done" carries no name of its own.
  let m = mergeTransfer({}, { ip: '1', state: 'sending', name: 'a', file: 1, files: 3 });
  m = mergeTransfer(m, { ip: '1', state: 'done', file: 3, files: 3, sent: 9, total: 9 });
  assert.equal(transferLine(m['1'], asSentence).text, 'Sent 3 files');
});

test('OS logos', () => {
  for (const [os, logo] of [
    ['darwin', 'apple'],
    ['macOS', 'apple'],
    ['ios', 'apple'],
    ['Windows', 'windows'],
    ['android', 'android'],
    ['plan9', 'screen'],
  ])
    assert.equal(osLogo(os), logo);
});

test('files dropped on the window go to the row under the point', () => {
  // A page of two rows, one taking files; elementFromPoint answers by y.
  const row = (ip) => ({ getAttribute: (n) => (n === 'data-drop-ip' ? ip : null) });
  const inside = (r) => ({ closest: (sel) => (sel === '[data-drop-ip]' ? r : null) });
  const taking = row('100.64.0.2');
  const doc = {
    elementFromPoint: (_x, y) => {
      if (y < 100) return inside(taking);
      if (y < 200) return inside(null); // a row that takes no files now, or a header
      return null; // outside the page
    },
  };
  const cases = [
    ['on the row', { x: 10, y: 50, paths: ['/home/a/x.txt'] }, '100.64.0.2'],
    ['on a row that takes none', { x: 10, y: 150, paths: ['/home/a/x.txt'] }, ''],
    ['outside the page', { x: 10, y: 500, paths: ['/home/a/x.txt'] }, ''],
    ['no files', { x: 10, y: 50, paths: [] }, ''],
    ['no paths at all', { x: 10, y: 50 }, ''],
  ];
  for (const [name, drop, want] of cases) assert.equal(dropTargetAt(doc, drop), want, name);
});

test('a received file names the folder it lies in', () => {
  const cases = [
    [{ name: 'a.txt', from: 'nas', path: '/home/ann/Velmora Drops/a.txt' }, 'a.txt from nas, saved in Velmora Drops'],
    [{ name: 'b.png', from: 'pc', path: 'C:\\Users\\ann\\Downloads\\b.png' }, 'b.png from pc, saved in Downloads'],
    [{ name: 'c', from: 'pc' }, 'c from pc, saved in Downloads'],
  ];
  for (const [r, want] of cases) assert.equal(receivedToast(r), want);
});

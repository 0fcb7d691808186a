import { test } from 'node:test';
import assert from 'node:assert/strict';

import { RemoteControl } from '../src/remote_control.js';
import { listenWhileViewing } from '../src/viewer/events.js';

// The app's events as the viewer page hears them.
function page() {
  const listeners = new Map();
  const p = {
    calls: [],
    toasts: [],
    on(event, fn) {
      listeners.set(event, fn);
      return () => listeners.delete(event);
    },
    emit(event, payload) {
      listeners.get(event)?.(payload);
    },
    listening: () => [...listeners.keys()].sort(),
  };
  p.control = new RemoteControl({
    call: async (method, ...args) => {
      p.calls.push([method, ...args]);
      return method === 'RemoteCaptureURL' ? 'ws://127.0.0.1:1/capture?token=t&id=r1' : null;
    },
    toast: (t) => p.toasts.push(t),
  });
  p.stop = listenWhileViewing({
    on: p.on,
    control: p.control,
    toast: (text, action) => p.toasts.push(action ? [text, action.label] : text),
    showFile: (path) => p.calls.push(['ShowFile', path]),
  });
  return p;
}

const settle = () => new Promise((r) => setImmediate(r));
const req = { id: 'r1', name: 'laptop', fqdn: 'laptop.example.', os: 'linux' };

test('a control request while viewing is prompted, answered and its session captured', async () => {
  const p = page();
  await settle();
  assert.deepEqual(p.calls, [['RemoteWaiting'], ['RemoteRunning']], 'a request that came while the page loaded');
  p.emit('remote:request', req);
  assert.equal(p.control.request?.id, 'r1', 'the prompt shows');
  await p.control.answer(true, false);
  assert.deepEqual(p.calls.at(-1), ['RemoteDecide', 'r1', true, false, 'laptop.example.']);
  p.emit('remote:start', req);
  await settle();
  assert.deepEqual(p.calls.at(-1), ['RemoteCaptureURL', 'r1'], "this screen's capture starts");
  p.emit('remote:end', 'r1');
  assert.equal(p.control.session, null);

  p.emit('remote:request', { ...req, id: 'r2' });
  p.emit('remote:request-done', 'r2');
  assert.equal(p.control.request, null, 'gone when the host stops waiting');
  p.stop();
  assert.deepEqual(p.listening(), []);
});

test('what ends while viewing is toasted, not lost', () => {
  const p = page();
  const cases = [
    ['remote:ended', 'An admin of the network ended the session.', 'An admin of the network ended the session.'],
    ['clip:skipped', 'Not shared. It looks like a password.', 'Not shared. It looks like a password.'],
    [
      'drop:received',
      { name: 'a.txt', from: 'laptop', path: '/root/Velmora Drops/a.txt' },
      ['a.txt from laptop, saved in Velmora Drops', 'Show in folder'],
    ],
  ];
  for (const [event, payload, want] of cases) {
    p.emit(event, payload);
    assert.deepEqual(p.toasts.at(-1), want, event);
  }
  // A send: its last event names no file, the earlier ones did.
  const ip = '100.64.0.3';
  p.toasts.length = 0;
  p.emit('drop:progress', { ip, state: 'sending', name: 'b.png', file: 1, files: 1, sent: 0, total: 9 });
  p.emit('drop:progress', { ip, state: 'done', file: 1, files: 1, sent: 9, total: 9 });
  p.emit('drop:progress', { ip, state: 'sending', name: 'c.iso', file: 1, files: 2, sent: 0, total: 9 });
  p.emit('drop:progress', { ip, state: 'failed', name: 'c.iso', file: 1, files: 2, error: 'connection refused' });
  assert.deepEqual(p.toasts, ['Sent b.png', "c.iso wasn't sent (1 of 2). Connection refused."]);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { App, call, emit, installDragRegions, messageOf, on } from '../src/bridge.js';

// The program's side: window.webkit.messageHandlers.velmora as WebKit gives it.
function fakeProgram(answer) {
  const posted = [];
  globalThis.webkit = {
    messageHandlers: {
      velmora: {
        postMessage(text) {
          posted.push(JSON.parse(text));
          return answer(JSON.parse(text));
        },
      },
    },
  };
  return posted;
}

test('a call sends the method and its arguments and decodes the answer', async () => {
  const posted = fakeProgram((m) => Promise.resolve(m.call === 'Routing' ? '{"exitNode":"nas"}' : 'null'));
  assert.deepEqual(await App.Routing(), { exitNode: 'nas' });
  assert.equal(await App.SetExitNode('nas'), null);
  assert.deepEqual(posted, [
    { call: 'Routing', args: [] },
    { call: 'SetExitNode', args: ['nas'] },
  ]);
});

test("a failed call rejects with the method's error text", async () => {
  const cases = [
    ['an Error', () => Promise.reject(new Error('log in first'))],
    ['a plain text', () => Promise.reject('log in first')],
    ['an error-like object', () => Promise.reject({ message: 'log in first' })],
  ];
  for (const [name, answer] of cases) {
    fakeProgram(answer);
    await assert.rejects(App.Connect(), (e) => e instanceof Error && e.message === 'log in first', name);
  }
});

test('outside the app every call fails plainly', async () => {
  delete globalThis.webkit;
  await assert.rejects(call('State'), /only inside the Velmora app/);
  assert.equal(App.then, undefined, 'App is not a promise');
});

test('events reach their listeners until they stop', () => {
  const got = [];
  const off = on('state', (p) => got.push(p));
  on('state', () => {
    throw new Error('a broken listener');
  });
  const originalError = console.error;
  console.error = () => {};
  emit('state', { service: false });
  globalThis.__velmora.emit('state', { service: true });
  emit('drop:progress', { ip: 'x' });
  off();
  emit('state', { service: false });
  console.error = originalError;
  assert.deepEqual(got, [{ service: false }, { service: true }]);
  assert.equal(messageOf(new Error('a')), 'a');
});

test('a press on the title bar starts a window drag, its buttons do not', () => {
  const posted = fakeProgram(() => Promise.resolve('null'));
  let listener;
  installDragRegions({ addEventListener: (type, fn) => (listener = fn) });
  const inRegion = (drag) => ({ closest: () => (drag ? { dataset: { drag } } : null) });
  listener({ button: 0, target: inRegion('window') });
  listener({ button: 0, target: inRegion('none') });
  listener({ button: 2, target: inRegion('window') });
  listener({ button: 0, target: inRegion(null) });
  assert.deepEqual(posted, [{ drag: true }]);
});

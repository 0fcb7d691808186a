// The page's side of its bridge to the program: calls of App's bound
// methods (each answers with JSON text, or fails with the error's text),
// the program's events, and the title bar's window drag.

/** @typedef {import('./bound_methods').BoundMethod} BoundMethod */

const listeners = new Map();

function handler() {
  return globalThis.webkit?.messageHandlers?.velmora;
}

// The text of whatever a failed call rejected with.
export function messageOf(e) {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Calls one bound method; resolves with its result, rejects with an Error
// whose message is the method's error text.
/** @param {BoundMethod} method @param {...any} args */
export async function call(method, ...args) {
  const h = handler();
  if (!h) throw new Error('This page runs only inside the Velmora app.');
  // Tests of the real window set a list here to see the page's calls.
  hooks.calls?.push({ call: method, args });
  let text;
  try {
    text = await h.postMessage(JSON.stringify({ call: method, args }));
  } catch (e) {
    throw new Error(messageOf(e));
  }
  return typeof text === 'string' ? JSON.parse(text) : null;
}

// App.Connect(), App.SetExitNode("name"), ...: only the names the program
// binds (bound_methods.d.ts, written by the build from its table).
export const App = /** @type {Record<BoundMethod, (...args: any[]) => Promise<any>>} */ (
  new Proxy(
    {},
    {
      get(_, name) {
        // Not a promise itself: `await App` must not call a method "then".
        if (typeof name !== 'string' || name === 'then') return undefined;
        return (...args) => call(/** @type {BoundMethod} */ (name), ...args);
      },
    },
  )
);

// Listens to one of the program's events; returns the function that stops.
export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event)?.delete(fn);
}

// What the program calls for each event.
export function emit(event, payload) {
  for (const fn of [...(listeners.get(event) ?? [])]) {
    try {
      fn(payload);
    } catch (e) {
      console.error(`event ${event}:`, e);
    }
  }
}

/** @type {{emit: typeof emit, calls: Array<{call: string, args: unknown[]}> | null}} */
const hooks = { emit, calls: null };
/** @type {any} */ (globalThis).__velmora = hooks;

// The title bar moves the window: a press on an element marked
// data-drag="window" (and not inside one marked data-drag="none") asks the
// program to start a window drag.
export function installDragRegions(doc) {
  doc.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const region = e.target?.closest?.('[data-drag]');
    if (region?.dataset?.drag !== 'window') return;
    handler()?.postMessage(JSON.stringify({ drag: true }));
  });
}

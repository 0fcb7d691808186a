// Remote-control requests and sessions as the main page follows them: the
// request waiting for the local user's answer, the running session, and
// asking the program to capture this screen (stream 0) for a session. No
// DOM here: the page draws what this holds and the tests drive it alone.

import { captureFailureText } from './logic.js';

/**
 * @typedef {{id: string, name: string, fqdn?: string, os?: string, auto?: boolean, self?: boolean}} RemoteRequest
 * @typedef {import('./bound_methods').BoundMethod} BoundMethod
 * @typedef {(method: BoundMethod, ...args: unknown[]) => Promise<unknown>} CallFn
 */

export class RemoteControl {
  /**
   * @param {{call: CallFn, toast: (text: string) => void, changed?: () => void}} deps
   */
  constructor({ call, toast, changed = () => {} }) {
    this.call = call;
    this.toast = toast;
    this.changed = changed;
    /** @type {RemoteRequest | null} */
    this.request = null;
    /** @type {RemoteRequest | null} */
    this.session = null;
    // The capture address the program gave for the running session.
    this.captureURL = '';
    // Counts session changes, so a late answer for an older one is dropped.
    this.serial = 0;
    // The same for the waiting request.
    this.requestSerial = 0;
  }

  /** "remote:request": a newer request replaces an older one. @param {RemoteRequest} req */
  onRequest(req) {
    if (!req || typeof req.id !== 'string') return;
    this.requestSerial++;
    this.request = req;
    this.changed();
  }

  /** "remote:request-done". @param {string} id */
  onRequestDone(id) {
    this.requestSerial++;
    if (this.request && this.request.id === id) {
      this.request = null;
      this.changed();
    }
  }

  // The local user's answer; remember is the "Always allow" switch.
  /** @param {boolean} allow @param {boolean} remember */
  async answer(allow, remember) {
    const req = this.request;
    if (!req) return;
    this.requestSerial++;
    this.request = null;
    this.changed();
    await this.#run(() => this.call('RemoteDecide', req.id, allow, allow && remember, req.fqdn ?? ''));
  }

  // "remote:start": the banner shows, and the program is asked to capture
  // this screen for the session. Sharing that fails ends the session.
  /** @param {RemoteRequest} req */
  async onStart(req) {
    // The same session twice: the event and resume() both told of it.
    if (!req || typeof req.id !== 'string' || this.session?.id === req.id) return;
    this.session = req;
    this.captureURL = '';
    const mine = ++this.serial;
    this.changed();
    let url;
    try {
      url = await this.call('RemoteCaptureURL', req.id);
    } catch (e) {
      if (mine !== this.serial) return;
      this.toast(captureFailureText(e));
      await this.#run(() => this.call('RemoteStop'));
      return;
    }
    // Another session started or this one ended meanwhile, or no host.
    if (mine !== this.serial || typeof url !== 'string' || !url) return;
    this.captureURL = url;
    this.changed();
  }

  // A page that loads while a session runs or a request waits (a reload,
  // or a first load that took longer than a viewer to connect) missed their
  // events: ask the program for them once the listeners are in place. An
  // event that arrives meanwhile is newer than the answer.
  async resume() {
    await Promise.all([
      this.#askOnce(
        'RemoteWaiting',
        () => this.requestSerial,
        (req) => {
          if (this.request?.id !== req.id) this.onRequest(req);
        },
      ),
      this.#askOnce(
        'RemoteRunning',
        () => this.serial,
        (req) => this.onStart(req),
      ),
    ]);
  }

  // Asks method and hands a non-null answer to take unless serial moved
  // while it was out; a failure is as good as no answer.
  /**
   * @param {BoundMethod} method @param {() => number} serial
   * @param {(req: RemoteRequest) => unknown} take
   */
  async #askOnce(method, serial, take) {
    const seen = serial();
    let req;
    try {
      req = await this.call(method);
    } catch {
      return;
    }
    if (seen !== serial() || !req) return;
    await take(/** @type {RemoteRequest} */ (req));
  }

  /** "remote:end". @param {string} id */
  onEnd(id) {
    if (this.session && id && this.session.id !== id) return;
    this.session = null;
    this.captureURL = '';
    this.serial++;
    this.changed();
  }

  // The banner's "Stop".
  stop() {
    return this.#run(() => this.call('RemoteStop'));
  }

  /** @param {() => Promise<unknown>} fn */
  async #run(fn) {
    try {
      return await fn();
    } catch (e) {
      this.toast(e instanceof Error ? e.message : String(e));
      return undefined;
    }
  }
}

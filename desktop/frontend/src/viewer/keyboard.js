// The viewer's keyboard: keys held on the other computer, and the paste
// shortcut, which lets the browser paste here so the clipboard's text
// reaches the other side before its own Ctrl+V.
import { clipFits, isPasteShortcut, mapKey } from './rules.js';

// How long a paste shortcut waits for the browser's paste event.
export const PASTE_WAIT_MS = 300;

export class Keyboard {
  // send(message); onClip(text) remembers the last clipboard text;
  // heldBack() is true while keys are the page's own (a menu is open);
  // timers: {setTimeout, clearTimeout}.
  constructor({ send, platform, os, onClip, heldBack = () => false, timers = globalThis }) {
    this.send = send;
    this.heldBack = heldBack;
    this.platform = platform;
    this.os = os;
    this.onClip = onClip ?? (() => {});
    this.timers = timers;
    this.held = new Set();
    this.pasteTimer = null;
  }

  // A key-down; true when the browser's default is to be suppressed.
  down(e) {
    if (this.heldBack()) return false;
    if (isPasteShortcut(e, this.platform)) {
      if (!e.repeat) {
        this.timers.clearTimeout(this.pasteTimer);
        this.pasteTimer = this.timers.setTimeout(() => this.flushPaste(), PASTE_WAIT_MS);
      }
      return false;
    }
    const code = mapKey(e.code, this.platform, this.os);
    this.held.add(code);
    this.send({ t: 'key', code, down: true });
    return true;
  }

  // A key-up; suppressed unless held back. A key pressed there before a
  // menu opened is still let go there.
  up(e) {
    const code = mapKey(e.code, this.platform, this.os);
    if (this.heldBack() && !this.held.has(code)) return false;
    if (this.held.has(code) || code !== 'KeyV') {
      this.held.delete(code);
      this.send({ t: 'key', code, down: false });
    }
    return true;
  }

  // The browser's paste event with its plain text.
  paste(text) {
    if (clipFits(text)) {
      this.onClip(text);
      this.send({ t: 'clip', text });
    }
    if (this.pasteTimer != null) this.flushPaste();
  }

  flushPaste() {
    this.timers.clearTimeout(this.pasteTimer);
    this.pasteTimer = null;
    this.send({ t: 'key', code: 'KeyV', down: true });
    this.send({ t: 'key', code: 'KeyV', down: false });
  }

  // Focus lost, or the viewer no longer live: nothing stays held there.
  releaseAll() {
    for (const code of this.held) this.send({ t: 'key', code, down: false });
    this.held.clear();
  }

  stop() {
    this.timers.clearTimeout(this.pasteTimer);
    this.pasteTimer = null;
  }
}

// The app's bound methods the viewer uses, or their browser substitutes
// when the page runs in a browser. Decided once, at load.
import { App } from '../bridge.js';

export const inApp = !!globalThis.webkit?.messageHandlers?.velmora;

// The viewing machine's system from a browser's user-agent text, or ""
// when it can't be told: the viewer then names no system rather than
// taking it for Windows.
export function browserPlatform(ua = globalThis.navigator?.userAgent ?? '') {
  if (/Mac|iPhone|iPad/.test(ua)) return 'darwin';
  if (/Windows/.test(ua)) return 'windows';
  if (/Linux/.test(ua) && !/Android/.test(ua)) return 'linux';
  return '';
}

const browserApp = {
  Platform: async () => browserPlatform(),
  Copy: async (text) => navigator.clipboard.writeText(text),
  ClipboardText: async () => {
    try {
      return await navigator.clipboard.readText();
    } catch {
      return '';
    }
  },
  RemoteFullscreen: async () => {
    try {
      if (document.fullscreenElement) await document.exitFullscreen();
      else await document.documentElement.requestFullscreen();
    } catch {
      // Not allowed here: nothing changes.
    }
  },
  RemoteView: async () => {},
  RemoteFit: async () => {},
  Minimise: async () => {},
  SaveRemoteSession: async () => {},
  // The page came from that machine's port, which says nothing more once
  // it refuses the socket.
  RemoteUnreachable: async () => '',
};

export const host = inApp ? App : browserApp;

// The viewing machine's system. The app that can't answer runs here, on
// Linux; a browser that can't be told stays unknown ("").
/** @param {{Platform: () => Promise<unknown>}} h @param {boolean} app */
export async function readPlatform(h = host, app = inApp) {
  try {
    return String(await h.Platform());
  } catch {
    return app ? 'linux' : '';
  }
}

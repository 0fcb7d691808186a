// The app's bound methods the viewer uses, or their browser substitutes
// when the page runs in a browser. Decided once, at load.
import { App } from '../bridge.js';

export const inApp = !!globalThis.webkit?.messageHandlers?.velmora;

function browserPlatform() {
  const ua = globalThis.navigator?.userAgent ?? '';
  return /Mac|iPhone|iPad/.test(ua) ? 'darwin' : 'windows';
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
};

export const host = inApp ? App : browserApp;

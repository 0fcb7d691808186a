// The capture page in a capture helper: this page's own address carries
// the capture socket's query (token, session, stream), so the page needs
// nothing bound. It takes the screen the helper was started for, streams
// it, and closes its window (ending the helper) when the capture ends; a
// failure is told to the host first, which logs it and stops the helper.
import { captureScreen, describe, runCaptureEncoder } from './capture.js';

export function socketURL(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/capture${location.search}`;
}

export function failureURL(location) {
  return `${location.protocol}//${location.host}/capture/failed${location.search}`;
}

// Runs the helper's capture in web (the window).
export async function runHelper(web = globalThis) {
  const quit = () => web.close();
  const fail = async (why) => {
    try {
      await web.fetch(failureURL(web.location), { method: 'POST', body: why, keepalive: true });
    } catch {
      // The host is gone: nobody to tell.
    }
    quit();
  };
  try {
    const stream = await captureScreen(false, web);
    runCaptureEncoder(socketURL(web.location), stream, (why) => (why ? fail(why) : quit()), web);
  } catch (e) {
    await fail(describe(e));
  }
}

if (globalThis.window?.location) runHelper(globalThis.window);

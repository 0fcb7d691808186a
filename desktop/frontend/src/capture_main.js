// The capture page in a capture helper: this page's own address carries
// the capture socket's query (token, session, stream), so the page needs
// nothing bound. It takes the screen the helper was started for, streams
// it, and closes its window (ending the helper) when the capture ends.
import { captureScreen, runCaptureEncoder } from './capture.js';

export function socketURL(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/capture${location.search}`;
}

function describe(e) {
  return e instanceof Error ? `${e.name}: ${e.message}` : String(e);
}

async function main() {
  const quit = () => window.close();
  try {
    const stream = await captureScreen(false);
    runCaptureEncoder(socketURL(window.location), stream, quit);
  } catch (e) {
    console.error(`capture helper: ${describe(e)}`);
    quit();
  }
}

if (globalThis.window?.location) main();

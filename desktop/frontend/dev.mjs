// `npm run dev`: serves the page with the mock bridge at
// http://127.0.0.1:5173/?scene=running (scenes in src/mock_bridge.js): the
// app's own index.html with the bridge's stand-in loaded before the page.
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const root = fileURLToPath(new URL('.', import.meta.url));
const port = Number(process.env.PORT ?? 5173);
const vendor = {
  '/vendor/preact.mjs': 'node_modules/preact/dist/preact.mjs',
  '/vendor/hooks.mjs': 'node_modules/preact/hooks/dist/hooks.mjs',
  '/vendor/htm.mjs': 'node_modules/htm/dist/htm.mjs',
};
// The viewer's page, made from index.html on each load by the script the
// build runs (cmake on the PATH, as for the build).
const scratch = await mkdtemp(join(tmpdir(), 'velmora-dev-'));
let made = 0;
async function viewerPage() {
  const out = join(scratch, `viewer-${++made}.html`);
  try {
    const script = join(root, '..', 'viewer_page.cmake');
    await promisify(execFile)('cmake', [
      `-DAPP_PAGE=${join(root, 'index.html')}`,
      `-DVIEWER_PAGE=${out}`,
      '-P',
      script,
    ]);
    return await readFile(out);
  } finally {
    await rm(out, { force: true });
  }
}
const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

createServer(async (req, res) => {
  const path = new URL(req.url ?? '/', 'http://x').pathname;
  const rel = vendor[path] ?? normalize(path === '/' ? '/index.html' : path).replace(/^[/\\]+/, '');
  if (rel.startsWith('..')) {
    res.writeHead(403).end();
    return;
  }
  try {
    let body = rel === 'viewer.html' ? await viewerPage() : await readFile(join(root, rel));
    if (rel === 'index.html') {
      const page = '<script type="module" src="/src/main.js"></script>';
      body = Buffer.from(
        body.toString().replace(page, `<script type="module" src="/src/mock_bridge.js"></script>\n    ${page}`),
      );
    }
    res.writeHead(200, { 'content-type': types[extname(rel)] ?? 'application/octet-stream' }).end(body);
  } catch (e) {
    if (rel === 'viewer.html') {
      res.writeHead(500).end(`the viewer's page: ${e.stderr || e.message}`);
      return;
    }
    res.writeHead(404).end('not found');
  }
}).listen(port, '127.0.0.1', () => console.log(`http://127.0.0.1:${port}/?scene=running`));

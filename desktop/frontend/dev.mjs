// `npm run dev`: serves the page with the mock bridge at
// http://127.0.0.1:5173/?scene=running (scenes in src/mock_bridge.js): the
// app's own index.html with the bridge's stand-in loaded before the page.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('.', import.meta.url));
const port = Number(process.env.PORT ?? 5173);
const vendor = {
  '/vendor/preact.mjs': 'node_modules/preact/dist/preact.mjs',
  '/vendor/hooks.mjs': 'node_modules/preact/hooks/dist/hooks.mjs',
  '/vendor/htm.mjs': 'node_modules/htm/dist/htm.mjs',
};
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
    // The viewer's page is the app's page with the viewer's script and
    // stylesheet, as the build makes it (desktop/CMakeLists.txt).
    let body = await readFile(join(root, rel === 'viewer.html' ? 'index.html' : rel));
    const style = '<link rel="stylesheet" href="/assets/style.css" />';
    const page = '<script type="module" src="/src/main.js"></script>';
    if (rel === 'index.html') {
      body = Buffer.from(
        body.toString().replace(page, `<script type="module" src="/src/mock_bridge.js"></script>\n    ${page}`),
      );
    } else if (rel === 'viewer.html') {
      body = Buffer.from(
        body
          .toString()
          .replace(style, `${style}\n    <link rel="stylesheet" href="/assets/viewer.css" />`)
          .replace(page, '<script type="module" src="/src/viewer/page.js"></script>'),
      );
    }
    res.writeHead(200, { 'content-type': types[extname(rel)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end('not found');
  }
}).listen(port, '127.0.0.1', () => console.log(`http://127.0.0.1:${port}/?scene=running`));

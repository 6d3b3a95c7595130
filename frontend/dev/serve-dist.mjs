// Serves a built panel the way the framework does (files from the build, any other path gets
// index.html) with the mock API behind "/api/". For screenshots and the browser test's mock
// mode; run: node dev/serve-dist.mjs <dist dir> [port]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { createMockPanel } from './mock-api.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export async function serveDist(dist, port = 0, mockOpts = {}) {
  const mock = createMockPanel(mockOpts);
  const server = createServer(async (req, res) => {
    mock.handle(req, res, async () => {
      let rel = decodeURIComponent((req.url ?? '/').split('?')[0])
        .replace(/^\/+/, '')
        .replace(/\\/g, '/');
      if (!rel) rel = 'index.html';
      const file = normalize(join(dist, rel));
      let body;
      let type = TYPES[extname(file)] ?? 'application/octet-stream';
      try {
        if (!file.startsWith(normalize(dist))) throw new Error('outside');
        body = await readFile(file);
      } catch {
        body = await readFile(join(dist, 'index.html'));
        type = TYPES['.html'];
      }
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    });
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const addr = server.address();
  return {
    url: `http://127.0.0.1:${addr.port}/`,
    token: mock.token,
    close: () => {
      mock.close();
      server.closeAllConnections?.();
      server.close();
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const s = await serveDist(process.argv[2] ?? 'dist', Number(process.argv[3] ?? 5180));
  console.log(`panel with mock API on ${s.url} (token ${s.token || 'none'})`);
}

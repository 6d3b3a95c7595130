import { defineConfig, type Plugin } from 'vite';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as {
  version: string;
};
// The panel ships inside the framework and is released with it: its version is the project's
// (the top CMakeLists.txt), so that the About page never shows two numbers for one release.
function projectVersion(): string {
  try {
    const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
    const m = /project\(\s*talvik\s+VERSION\s+([0-9][0-9.]*)/.exec(cmake);
    if (m) return m[1];
  } catch {
    // A checkout without the tree around it (the front end alone): the package's own.
  }
  return pkg.version;
}

// `vite dev` answers the panel API from an in-memory mock unless TALVIK_PANEL_PROXY names a
// running framework to forward to. The mock is only ever loaded by the dev server, so no part
// of it can reach the built files.
export default defineConfig(async ({ command }) => {
  const plugins: Plugin[] = [];
  const proxyTarget = process.env.TALVIK_PANEL_PROXY;
  if (command === 'serve' && !proxyTarget) {
    const { createMockPanel } = await import('./dev/mock-api.mjs');
    const mock = createMockPanel();
    plugins.push({
      name: 'talvik-mock-api',
      configureServer(server) {
        server.middlewares.use((req, res, next) => mock.handle(req, res, next));
      },
    });
  }
  return {
    // Relative URLs keep the panel working when a proxy serves it below a path prefix.
    base: './',
    plugins,
    define: { __PANEL_VERSION__: JSON.stringify(projectVersion()) },
    server: proxyTarget ? { proxy: { '/api': { target: proxyTarget, changeOrigin: false } } } : undefined,
    build: {
      target: 'es2022',
      // The framework serves what the table holds; a separate logo file is what it expects.
      assetsInlineLimit: 0,
      sourcemap: false,
      modulePreload: { polyfill: false },
      rollupOptions: {
        input: { index: `${here}index.html`, float: `${here}float.html` },
      },
    },
  };
});

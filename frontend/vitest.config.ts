import { defineConfig } from 'vitest/config';

// Unit tests cover the pure logic under src/lib and run in Node; the pages are covered by the
// browser test in e2e/.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});

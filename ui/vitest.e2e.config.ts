import { defineConfig } from 'vitest/config';

// The browser tests: the built pages in headless Chromium (see test/e2e/harness.ts).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});

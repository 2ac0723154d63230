import { defineConfig } from 'vitest/config';

// The browser tests: the built pages in headless Chromium (see test/e2e/harness.ts).
// The files run side by side, each with its own browser and page server: their
// cases spend most of their time waiting on the browser, not on a core.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 3,
  },
});

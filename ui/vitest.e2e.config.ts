import { defineConfig } from 'vitest/config';

// The browser tests: the built pages in headless Chromium (see test/e2e/harness.ts).
// The files run side by side, each with its own browser and page server: their
// cases spend most of their time waiting on the browser, not on a core.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/e2e/**/*.e2e.ts'],
    // Only guards against a case that hangs: on 2 cores beside a busy machine
    // a case that takes seconds alone went past a minute.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    maxWorkers: 3,
  },
});

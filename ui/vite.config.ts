/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import { availableParallelism } from 'node:os';

const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));

// Everything both pages load goes into one shared chunk ("app"): the UI
// framework, the bridge and the shared code. The file-dialog wrapper stays out
// of it, so that it is fetched only when a picker first opens.
const SHARED = /[\\/](node_modules|src[\\/]shared|src[\\/]bridge)[\\/]/;
const LAZY = /[\\/]src[\\/]bridge[\\/]dialog-open\.ts$/;

export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { port: 1420, strictPort: true },
  build: {
    target: 'es2022',
    sourcemap: false,
    // Fonts and images stay files of their own rather than data URLs inside the stylesheet.
    assetsInlineLimit: 0,
    // The web view supports module preloading; no polyfill in the entry scripts.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      input: { main: page('index.html'), console: page('console.html') },
      output: {
        codeSplitting: {
          groups: [{ name: 'app', test: (id: string) => SHARED.test(id) && !LAZY.test(id) }],
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['test/**/*.test.ts', 'test/**/*.test.tsx'],
    // Each file still gets modules and globals of its own (the bridge fixes its
    // event receiver on the global object, the DOM tests leave listeners on the
    // document, both of which would reach the next file), but in a worker
    // thread: a fresh Node process for each file cost a fifth of the run's time.
    pool: 'threads',
    // Half the cores, as CTest runs two tests a core, this one among them; but
    // two at least: beside the other tests, whose programs run many threads
    // each, a single worker got a small part of a core and took nearly twice as
    // long. Past four, each new worker loads the modules again for little gain.
    maxWorkers: Math.min(4, Math.max(2, Math.floor(availableParallelism() / 2))),
    // Only a guard against a test that hangs: on a loaded machine a dialog's test
    // went past the default 5 s while every wait in it was still being met.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});

/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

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
    // Only a guard against a test that hangs: on a loaded machine a dialog's test
    // went past the default 5 s while every wait in it was still being met.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});

import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The browser tests of tests/e2e: the real program on its loopback host, driven from Debian's
// Chromium (and from its Firefox ESR where the engines differ). They start processes and wait on
// them, so they run in Node, with limits far beyond what a healthy run needs; they measure no time.
// `npm run e2e`; ORVIX_BINARY picks the build.
export default defineConfig({
  resolve: {
    // The tests live outside web/, whose node_modules has their packages.
    alias: {
      'playwright-core': here('./node_modules/playwright-core'),
      'puppeteer-core': here('./node_modules/puppeteer-core'),
    },
  },
  test: {
    dir: here('../tests/e2e'),
    include: ['**/*.test.ts'],
    environment: 'node',
    pool: 'forks',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    teardownTimeout: 60_000,
    // Each file runs a program and a browser of its own; files run side by side, two at least,
    // half the machine's cores at most.
    maxWorkers: Math.max(2, Math.floor(availableParallelism() / 2)),
  },
});

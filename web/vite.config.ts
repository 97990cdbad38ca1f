/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import appJson from '../config/app.json';

// The one application configuration, which the program compiles in too: the page takes the usage
// service's address from it, so the address and the content security policy's connect-src that
// lets the page reach it cannot drift apart.
interface AppConfig {
  usage_service: string;
  csp: string[][];
}
const appConfig: AppConfig = appJson;
const connectSrc = appConfig.csp.find((directive) => directive[0] === 'connect-src') ?? [];
if (!connectSrc.slice(1).includes(appConfig.usage_service)) {
  throw new Error(
    `config/app.json: the usage service ${appConfig.usage_service} is not in the policy's connect-src`,
  );
}

export default defineConfig({
  plugins: [react()],
  base: '/',
  define: {
    __ORVIX_USAGE_SERVICE__: JSON.stringify(appConfig.usage_service),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The engines the style sheet is written for, so that the CSS minifier keeps every form one
    // of them needs and drops none that another reads: the desktop window's WebKitGTK 2.40 and
    // later (the engine of Safari 16.4 on, which reads backdrop-filter only with its -webkit-
    // prefix before 18), and on the browser host a current Chromium and Firefox ESR, which read
    // only the unprefixed form.
    cssTarget: ['safari16.4', 'chrome120', 'firefox115'],
    // The assets are embedded into the executable and served from memory: no source maps.
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    unstubGlobals: true,
    setupFiles: ['src/test/setup.ts'],
    // Limits for a loaded machine (a shared build box, or a two-core runner): a test or hook that
    // hangs still fails, but one that is only starved of the processor for a while does not. They
    // stay above the waits' limit (src/test/setup.ts), so a wait that fails reports what it saw.
    // The number of workers is Vitest's own, one fewer than the processors this process may use,
    // so it follows the machine (and taskset) instead of being fixed for a larger one.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});

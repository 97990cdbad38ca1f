import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The desktop journeys of tests/desktop: the real program's desktop window under Xvfb with
// openbox, driven by xdotool. Each journey starts an X server, a window manager and the program
// of its own; they run one at a time, with limits far beyond what a healthy run needs.
// `npm run desktop`; ORVIX_BINARY picks the build, ORVIX_DESKTOP_DISPLAY a display number.
export default defineConfig({
  test: {
    dir: here('../tests/desktop'),
    include: ['**/*.test.ts'],
    environment: 'node',
    pool: 'forks',
    testTimeout: 180_000,
    hookTimeout: 120_000,
    teardownTimeout: 60_000,
    fileParallelism: false,
  },
});

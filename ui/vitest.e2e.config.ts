// The browser tests: the built page in Debian's Chromium, driven through
// playwright-core, with a fake native bridge.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['e2e/globalSetup.ts', 'e2e/components/setup.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});

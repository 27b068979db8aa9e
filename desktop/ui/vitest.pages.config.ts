import { defineConfig } from 'vitest/config';

// Page tests drive the built page in headless Chromium; one browser, files in sequence.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['pages/**/*.test.ts'],
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false,
    // A loaded machine may take a while to paint; polls give it time rather than fail.
    expect: { poll: { timeout: 5000 } },
  },
});

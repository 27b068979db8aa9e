import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { cmakeSetting } from './cmake-settings';

// The bundle is one classic script: webviews that serve the page from a custom URL scheme
// need no CORS set-up for it, as they would for a module script.
function classicScript(): Plugin {
  return {
    name: 'corvane-classic-script',
    enforce: 'post',
    transformIndexHtml: (html) =>
      html.replace(/<script type="module" crossorigin /g, '<script defer ').replace(/ crossorigin/g, ''),
  };
}

export default defineConfig({
  base: './',
  // One source of truth: the engine text matches what the daemon reports in `ping`, the
  // version and the primary backend address match the application's.
  define: {
    __ENGINE_NAME__: JSON.stringify(cmakeSetting('CORVANE_ENGINE_NAME')),
    __ENGINE_VERSION__: JSON.stringify(cmakeSetting('CORVANE_ENGINE_VERSION')),
    __APP_VERSION__: JSON.stringify(cmakeSetting('CORVANE_APP_VERSION')),
    __PRIMARY_API_BASE__: JSON.stringify(cmakeSetting('CORVANE_API_BASE_1')),
  },
  plugins: [classicScript()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts ship as files beside the page; nothing is inlined or split.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2020',
    // Fixed names: the application embeds these files and its build lists them up front.
    rollupOptions: {
      output: {
        format: 'iife',
        entryFileNames: 'assets/index.js',
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
  },
});

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const here = fileURLToPath(new URL('.', import.meta.url));

// The engine's name and release come from the top-level CMakeLists.txt, the same
// definitions the daemon is compiled with, so the rail never disagrees with `ping`.
// The CMake build passes them in the environment; a bare `npm run build` reads the file.
function cmakeSetting(name: string): string {
  const fromEnv = process.env[name];
  if (fromEnv) return fromEnv;
  const text = readFileSync(`${here}../../CMakeLists.txt`, 'utf8');
  const match = new RegExp(`set\\(${name}\\s+"([^"]*)"`).exec(text);
  if (!match) throw new Error(`CMakeLists.txt does not define ${name}`);
  return match[1];
}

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

const appVersion = JSON.parse(readFileSync(`${here}package.json`, 'utf8')).version as string;

export default defineConfig({
  base: './',
  define: {
    __ENGINE_NAME__: JSON.stringify(cmakeSetting('CORVANE_ENGINE_NAME')),
    __ENGINE_VERSION__: JSON.stringify(cmakeSetting('CORVANE_ENGINE_VERSION')),
    __APP_VERSION__: JSON.stringify(appVersion),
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

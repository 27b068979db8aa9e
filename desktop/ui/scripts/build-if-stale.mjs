// Builds dist/ unless it is newer than every source of the page.
import { execFileSync } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const sources = [
  'src', 'index.html', 'vite.config.ts', 'cmake-settings.ts', 'package-lock.json',
  '../../CMakeLists.txt', '../app/CMakeLists.txt',
];

function newest(path) {
  const info = statSync(path, { throwIfNoEntry: false });
  if (!info) return 0;
  if (!info.isDirectory()) return info.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newest(join(path, name))));
}

function builtAt() {
  try {
    return statSync(join(root, 'dist/index.html')).mtimeMs;
  } catch {
    return -1;
  }
}

if (builtAt() < Math.max(...sources.map((s) => newest(join(root, s))))) {
  execFileSync('npm', ['run', 'build'], { cwd: root, stdio: 'inherit' });
}

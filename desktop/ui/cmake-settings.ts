import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The CMake files that define the values the page shares with the programs.
const here = fileURLToPath(new URL('.', import.meta.url));
export const CMAKE_FILES = [`${here}../../CMakeLists.txt`, `${here}../app/CMakeLists.txt`];

// A value the CMake build defines: taken from the environment when the build passes it,
// else read from the `set(NAME "value"` line that defines it.
export function cmakeSetting(name: string): string {
  const fromEnv = process.env[name];
  if (fromEnv) return fromEnv;
  const pattern = new RegExp(`set\\(${name}\\s+"([^"]*)"`);
  for (const file of CMAKE_FILES) {
    let source: string;
    try {
      source = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    const match = pattern.exec(source);
    if (match) return match[1];
  }
  throw new Error(`no CMake file defines ${name}`);
}

import { text, type Lang } from './texts';

const CODE = /^(?:Error: )?code:([a-z_]+)$/;
const HOME_LIMIT = 140;

// The text of a rejected bridge call: commands reject with plain strings, anything else
// is shown the way the browser prints it.
export function failureText(reason: unknown): string {
  return typeof reason === 'string' ? reason : String(reason);
}

// "code:" words become the interface's own message; any other text is shown as given.
export function translateError(raw: string, lang: Lang): string {
  const match = CODE.exec(raw.trim());
  if (match?.[1] === 'api_unreachable') return text(lang, 'apiUnreachable');
  if (match?.[1] === 'blocked') return text(lang, 'blockedConnect');
  return raw;
}

export function shortenForHome(message: string): string {
  const chars = Array.from(message);
  return chars.length > HOME_LIMIT ? `${chars.slice(0, HOME_LIMIT - 3).join('')}…` : message;
}

import { describe, expect, it } from 'vitest';
import { failureText, translateError } from '../src/errors';
import { effectiveStatus, type VpnStatus } from '../src/status';

describe('error translation', () => {
  it.each([
    ['code:api_unreachable', 'The server is unreachable. Check your internet and try again.'],
    ['  Error: code:blocked \n', 'Press “Remove the block” first, then connect again.'],
    // Unknown codes and anything that is not exactly a code stay as given, untrimmed.
    ['code:quota_exceeded', 'code:quota_exceeded'],
    [' code:Blocked ', ' code:Blocked '],
    ['code:blocked now', 'code:blocked now'],
    ['error: code:blocked', 'error: code:blocked'],
    ['code:', 'code:'],
    ['API 401: unauthorized', 'API 401: unauthorized'],
  ])('%j', (raw, shown) => {
    expect(translateError(raw, 'en')).toBe(shown);
  });

  it('translates into Russian', () => {
    expect(translateError('code:api_unreachable', 'ru')).toBe('Сервер недоступен. Проверьте интернет и попробуйте ещё раз.');
  });

  it('reads a rejection as the shell or a thrown Error gives it', () => {
    expect(failureText('code:blocked')).toBe('code:blocked');
    expect(translateError(failureText(new Error('code:blocked')), 'en')).toBe(
      'Press “Remove the block” first, then connect again.',
    );
  });
});

describe('effective status', () => {
  const status = (state: string): VpnStatus => ({ state, uptime_sec: 5, daemon_reachable: true, error: null });

  it.each(['stopped', 'error', 'weird'])('an action error shows over %s', (state) => {
    expect(effectiveStatus(status(state), 'boom')).toMatchObject({ state: 'error', error: 'boom', uptime_sec: 5 });
  });

  it.each(['running', 'starting'])('the daemon wins while %s', (state) => {
    expect(effectiveStatus(status(state), 'boom')).toEqual(status(state));
  });
});

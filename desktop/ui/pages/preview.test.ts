import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cmakeSetting } from '../cmake-settings';
import { text, type Lang, type TextKey } from '../src/texts';
import { launchBrowser, newContext } from './browser';
import { servePage, type PageServer } from './server';

const root = fileURLToPath(new URL('..', import.meta.url));
const shots = `${root}test-results/screenshots`;
const layouts = { narrow: { width: 820, height: 600 }, wide: { width: 1040, height: 700 } } as const;
type Layout = keyof typeof layouts;


let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  server = await servePage(`${root}dist`);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

interface Opened {
  page: Page;
  problems: string[];
  t: (key: TextKey) => string;
  shot: (name: string) => Promise<void>;
}

// Opens the preview page with its clock under the test's control, in the given language.
async function open(mode: string | null, lang: Lang, layout: Layout): Promise<Opened> {
  const page = await (await newContext(browser, layouts[layout])).newPage();
  const problems: string[] = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning') problems.push(msg.text());
  });
  page.on('pageerror', (err) => problems.push(err.message));
  page.on('request', (req) => {
    if (!req.url().startsWith(server.origin) && !req.url().startsWith('data:')) problems.push(`request ${req.url()}`);
  });
  await page.clock.install();
  await page.goto(`${server.origin}/${mode === null ? '' : `?mock=${mode}`}`);
  await page.locator('.pill-text').waitFor();
  if (lang === 'ru') {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'RU', exact: true }).click();
    await page.getByRole('button', { name: text('ru', 'home') }).click();
  }
  await page.evaluate(() => document.fonts.ready);
  const t = (key: TextKey) => text(lang, key);
  const shot = async (name: string) => {
    await page.mouse.move(layouts[layout].width - 1, layouts[layout].height - 1);
    await page.screenshot({ path: `${shots}/${name}-${lang}-${layout}.png`, animations: 'disabled' });
  };
  return { page, problems, t, shot };
}

const pill = (page: Page) => page.locator('.pill-text');
const subtitle = (page: Page) => page.locator('.subtitle');
const ring = (page: Page) => page.locator('button.ring');
const mainButton = (page: Page) => page.locator('button.main-button');
const uptime = (page: Page) => page.locator('.fact-value.tabular');

const matrix = (['en', 'ru'] as const).flatMap((lang) =>
  (['narrow', 'wide'] as const).map((layout) => ({ lang, layout })),
);

describe.each(matrix)('preview page, $lang, $layout', ({ lang, layout }) => {
  it('connects, counts the uptime and disconnects', async () => {
    const { page, problems, t, shot } = await open(null, lang, layout);
    await expect.poll(() => pill(page).textContent()).toBe(t('off'));
    expect(await page.locator('.title').textContent()).toBe(t('off'));
    expect(await subtitle(page).textContent()).toBe(t('tapToConnect'));
    expect(await page.locator('.engine').textContent()).toBe(
      `${t('engine')} · ${cmakeSetting('CORVANE_ENGINE_NAME')} ${cmakeSetting('CORVANE_ENGINE_VERSION')}`,
    );
    const navLocations = page.getByRole('button', { name: t('locations'), exact: true });
    expect(await navLocations.count()).toBe(layout === 'wide' ? 0 : 1);
    await shot('idle');

    await ring(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('on'));
    expect(await ring(page).getAttribute('aria-pressed')).toBe('true');
    expect(await ring(page).getAttribute('aria-label')).toBe(t('disconnect'));
    expect(await mainButton(page).textContent()).toBe(t('disconnect'));
    // The installed clock also flows with real time, which a loaded machine stretches.
    await page.clock.runFor(4600);
    const seconds = async () => (await uptime(page).textContent())?.match(/^00:00:(\d\d)$/)?.[1];
    await expect.poll(seconds).toMatch(/^(0[4-9]|[1-5]\d)$/);
    await shot('connected');

    await mainButton(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('off'));
    expect(await ring(page).getAttribute('aria-pressed')).toBe('false');

    const fonts = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`),
    );
    expect(fonts).toEqual(expect.arrayContaining(['Raleway 200', 'PT Sans 400', 'PT Sans 700']));
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('lists, pings, searches and selects locations', async () => {
    const { page, problems, t, shot } = await open(null, lang, layout);
    // The location fact opens the list, which in the wide layout is already beside it.
    if (layout === 'narrow') await page.locator('.fact-location').click();
    else expect(await page.locator('.fact-location').isDisabled()).toBe(true);
    const rows = page.locator('.location-row');
    await expect.poll(() => rows.count()).toBe(5);
    await expect.poll(() => page.locator('.ping').allTextContents()).toEqual(
      Array(4).fill(expect.stringMatching(new RegExp(`^\\d+ ${t('pingMs')}$`))),
    );
    for (const ms of await page.locator('.ping').allTextContents()) {
      expect(parseInt(ms, 10)).toBeGreaterThanOrEqual(18);
      expect(parseInt(ms, 10)).toBeLessThanOrEqual(107);
    }
    expect(await page.locator('.ping.slow').count()).toBe(0);
    expect(await page.locator('.badge-auto').textContent()).toBe('✦');

    await rows.nth(2).click();
    expect(await page.locator('.location-row.selected .location-name').textContent()).toBe(
      lang === 'ru' ? 'Германия' : 'Germany',
    );
    await shot('locations');

    await page.getByRole('searchbox').fill('хель');
    await expect.poll(() => page.locator('.location-name').allTextContents()).toEqual([
      lang === 'ru' ? 'Финляндия' : 'Finland',
    ]);
    if (layout === 'narrow') await page.getByRole('button', { name: t('home') }).click();
    await expect.poll(() => page.locator('.fact-location .fact-value').textContent()).toBe(
      lang === 'ru' ? 'Германия' : 'Germany',
    );
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('shows the advanced card after five quick clicks on the about line', async () => {
    const { page, problems, t, shot } = await open(null, lang, layout);
    await page.getByRole('button', { name: t('settings') }).click();
    const about = page.locator('.about');
    expect(await about.textContent()).toBe(`${t('about')} · v${cmakeSetting('CORVANE_APP_VERSION')}`);
    expect(await page.getByRole('switch').count()).toBe(2);
    for (let i = 0; i < 5; i += 1) await about.click();
    await page.getByRole('button', { name: 'Hy2' }).click();
    expect(await page.getByRole('textbox').inputValue()).toBe(cmakeSetting('CORVANE_API_BASE_1'));
    await shot('settings-advanced');
    await about.scrollIntoViewIfNeeded();
    await shot('settings-advanced-foot');

    await page.getByRole('button', { name: t('home') }).click();
    expect(await page.locator('.facts .fact-value').nth(1).textContent()).toBe('HYSTERIA2');
    expect(await page.locator('.facts .fact-note').nth(1).textContent()).toBe(t('splitRu'));
    await page.getByRole('button', { name: t('settings') }).click();
    await page.getByRole('button', { name: t('hideAdvanced'), exact: true }).click();
    expect(await page.locator('.card.advanced').count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('corvane_advanced'))).toBe('0');
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('fits the three facts of the advanced mode with the longest protocol in the window', async () => {
    const { page, problems, t, shot } = await open(null, lang, layout);
    await page.getByRole('button', { name: t('settings') }).click();
    for (let i = 0; i < 5; i += 1) await page.locator('.about').click();
    await page.getByRole('button', { name: 'Hy2' }).click();
    await page.getByRole('button', { name: t('home') }).click();
    if (layout === 'narrow') await page.locator('.fact-location').click();
    await page.locator('.location-row').nth(3).click();
    if (layout === 'narrow') await page.getByRole('button', { name: t('home') }).click();
    // Uptime figures are tabular: 00:00:00 is as wide as any uptime below 100 hours.
    const cells = await page.locator('.fact-label, .fact-value, .fact-note').evaluateAll((els) =>
      els.map((el) => ({ text: el.textContent, cut: el.scrollWidth > el.clientWidth })),
    );
    expect(cells.map((cell) => cell.text)).toEqual([
      t('location'), lang === 'ru' ? 'США' : 'United States', lang === 'ru' ? 'Эшберн' : 'Ashburn',
      t('protocol'), 'HYSTERIA2', t('splitRu'),
      t('uptime'), '00:00:00',
    ]);
    expect(cells.filter((cell) => cell.cut)).toEqual([]);
    // The card ends inside the window.
    const bottom = await page.locator('.facts').evaluate((el) => el.getBoundingClientRect().bottom);
    expect(bottom).toBeLessThanOrEqual(layouts[layout].height);
    await shot('facts-advanced');
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('daemondown: the service is not running and nothing can be pressed', async () => {
    const { page, problems, t, shot } = await open('daemondown', lang, layout);
    await expect.poll(() => pill(page).textContent()).toBe(t('daemonDown'));
    expect(await subtitle(page).textContent()).toBe(t('daemonDownHint'));
    expect(await ring(page).isDisabled()).toBe(true);
    expect(await mainButton(page).isDisabled()).toBe(true);
    await page.clock.runFor(3100);
    expect(await pill(page).textContent()).toBe(t('daemonDown'));
    await shot('daemondown');
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('blocking: the block is shown, connect is refused, unblock clears the block', async () => {
    const { page, problems, t, shot } = await open('blocking', lang, layout);
    await expect.poll(() => pill(page).textContent()).toBe(t('blockedPill'));
    expect(await page.locator('.pill').getAttribute('class')).toContain('pill-error');
    expect(await subtitle(page).textContent()).toBe(t('blockedHint'));
    expect(await mainButton(page).textContent()).toBe(t('unblock'));
    await shot('blocking');

    await ring(page).click();
    await expect.poll(() => subtitle(page).textContent()).toBe(t('blockedConnect'));
    // The refusal lifts no block: the block stays shown before and after the next poll.
    expect(await pill(page).textContent()).toBe(t('blockedPill'));
    expect(await mainButton(page).textContent()).toBe(t('unblock'));
    await shot('blocking-connect');
    await page.clock.runFor(1600);
    expect(await pill(page).textContent()).toBe(t('blockedPill'));
    expect(await subtitle(page).textContent()).toBe(t('blockedConnect'));
    await mainButton(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('off'));
    expect(await mainButton(page).textContent()).toBe(t('connect'));
    await ring(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('err'));
    expect(await subtitle(page).textContent()).toBe(t('blockedConnect'));
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('nonet: connected, then the network goes and the uptime stops at four seconds', async () => {
    const { page, problems, t, shot } = await open('nonet', lang, layout);
    await mainButton(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('on'));
    await page.clock.runFor(6000);
    await expect.poll(() => pill(page).textContent()).toBe(t('noNetwork'));
    expect(await page.locator('.pill').getAttribute('class')).toContain('pill-warn');
    expect(await page.locator('.title').textContent()).toBe(t('noNetwork'));
    expect(await subtitle(page).textContent()).toBe(t('noNetworkHint'));
    expect(await uptime(page).textContent()).toBe('00:00:04');
    await shot('nonet');
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('denied: the page names the group and how to join it, and nothing can be pressed', async () => {
    const { page, problems, t, shot } = await open('denied', lang, layout);
    await expect.poll(() => pill(page).textContent()).toBe(t('daemonDenied'));
    expect(await page.locator('.pill').getAttribute('class')).toContain('pill-warn');
    expect(await subtitle(page).textContent()).toBe(t('daemonDeniedHint'));
    expect(await ring(page).isDisabled()).toBe(true);
    expect(await mainButton(page).isDisabled()).toBe(true);
    await shot('denied');
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('unproved: never "Protected" while no server answers, then protected by itself', async () => {
    const { page, problems, t, shot } = await open('unproved', lang, layout);
    await mainButton(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('unprovedPill'));
    expect(await page.locator('.pill').getAttribute('class')).toContain('pill-warn');
    expect(await page.locator('.title').textContent()).toBe(t('connecting'));
    expect(await subtitle(page).textContent()).toBe(t('unprovedHint'));
    expect(await mainButton(page).textContent()).toBe(t('disconnect'));
    await shot('unproved');
    await page.clock.runFor(6000);
    await expect.poll(() => pill(page).textContent()).toBe(t('on'));
    expect(await subtitle(page).textContent()).toBe(t('protectedHint'));
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('ksdown: the daemon stops under an armed kill switch and the page says how to get the network back', async () => {
    const { page, problems, t, shot } = await open('ksdown', lang, layout);
    await mainButton(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('on'));
    await page.clock.runFor(6000);
    await expect.poll(() => pill(page).textContent()).toBe(t('blockedPill'));
    expect(await page.locator('.pill').getAttribute('class')).toContain('pill-error');
    expect(await subtitle(page).textContent()).toBe(t('blockedDownHint'));
    expect(await mainButton(page).isDisabled()).toBe(true);
    await shot('ksdown');
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('api_unreachable: connect fails with the translated message, which outlives a poll', async () => {
    const { page, problems, t, shot } = await open('api_unreachable', lang, layout);
    await ring(page).click();
    await expect.poll(() => pill(page).textContent()).toBe(t('err'));
    expect(await subtitle(page).textContent()).toBe(t('apiUnreachable'));
    await page.clock.runFor(1600);
    expect(await pill(page).textContent()).toBe(t('err'));
    await shot('api-unreachable');
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe('page inside the application', () => {
  it('uses the bridge the shell injects before the page runs', async () => {
    const page = await (await newContext(browser, layouts.narrow)).newPage();
    await page.addInitScript(() => {
      const calls: [string, unknown][] = [];
      const answers: Record<string, unknown> = {
        get_settings: { lang: '', protocol: 'auto', split_ru: true, api_base: 'https://a.test', location: 'x', kill_switch: false },
        vpn_status: { state: 'running', since: null, uptime_sec: 3725, error: null, daemon_reachable: true,
          location: 'x', protocol: 'hysteria2', kill_switch: null, health: 'ok' },
        get_locations: [{ id: 'x', name_en: 'Iceland', name_ru: 'Исландия', city_en: 'Reykjavik', city_ru: 'Рейкьявик',
          country_code: 'IS', ping_host: 'x.test', ping_port: 8443 }],
        tcp_ping: 130,
      };
      Object.assign(window, {
        __CORVANE__: {
          invoke: (command: string, args: unknown) => {
            calls.push([command, args]);
            return command in answers ? Promise.resolve(answers[command]) : Promise.reject(`unknown command ${command}`);
          },
        },
        corvaneCalls: calls,
      });
    });
    await page.goto(`${server.origin}/?mock=daemondown`);
    await expect.poll(() => pill(page).textContent()).toBe(text('en', 'on'));
    expect(await uptime(page).textContent()).toBe('01:02:05');
    expect(await page.locator('.fact-location .fact-value').textContent()).toBe('Iceland');
    const calls = await page.evaluate(() => (window as unknown as { corvaneCalls: unknown[] }).corvaneCalls);
    expect(calls).toEqual(
      expect.arrayContaining([
        ['get_settings', {}],
        ['vpn_status', {}],
        ['get_locations', {}],
        ['tcp_ping', { host: 'x.test', port: 8443 }],
      ]),
    );
    await page.context().close();
  });
});

describe('layout threshold', () => {
  it('is two columns from 960 px on, and a Locations page shows as Home there', async () => {
    const { page, problems, t } = await open(null, 'en', 'narrow');
    const navLocations = page.getByRole('button', { name: t('locations'), exact: true });
    await navLocations.click();
    expect(await page.locator('h1.screen-title').textContent()).toBe(t('locations'));
    await page.setViewportSize({ width: 960, height: 640 });
    await expect.poll(() => navLocations.count()).toBe(0);
    expect(await page.locator('.home .locations.embedded').count()).toBe(1);
    expect(await page.locator('h1.screen-title').count()).toBe(0);
    await page.setViewportSize({ width: 959, height: 640 });
    await expect.poll(() => page.locator('h1.screen-title').textContent()).toBe(t('locations'));
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe('motion and focus', () => {
  it.each([
    ['no-preference', 'pulse'],
    ['reduce', 'none'],
  ] as const)('with reduced motion %s the running halos animate as %s', async (reducedMotion, animation) => {
    const page = await (await newContext(browser, layouts.wide, { reducedMotion })).newPage();
    await page.goto(`${server.origin}/`);
    await page.locator('button.ring').click();
    await expect.poll(() => pill(page).textContent()).toBe(text('en', 'on'));
    const halo = await page.locator('.halo-outer').evaluate((el) => getComputedStyle(el).animationName);
    expect(halo).toBe(animation);
    await page.context().close();
  });

  it('shows a 2 px accent outline on the control reached with the keyboard', async () => {
    const page = await (await newContext(browser, layouts.narrow)).newPage();
    await page.goto(`${server.origin}/`);
    await page.locator('.pill-text').waitFor();
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement as Element);
      return [style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
    });
    expect(outline).toEqual(['solid', '2px', 'rgb(31, 157, 85)', '2px']);
    // The ring as well: its outline sits 2 px outside it like every other control's.
    for (let i = 0; i < 8 && !(await page.evaluate(() => document.activeElement?.classList.contains('ring'))); i += 1) {
      await page.keyboard.press('Tab');
    }
    const ringOutline = await ring(page).evaluate((el) => {
      const style = getComputedStyle(el);
      return [el === document.activeElement, style.outlineStyle, style.outlineWidth, style.outlineOffset];
    });
    expect(ringOutline).toEqual([true, 'solid', '2px', '2px']);
    await page.context().close();
  });
});

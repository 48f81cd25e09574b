// The console for everyone: an accessibility audit and a sideways-scroll
// check over every view at desk and phone sizes in both colour schemes, and
// the states, names, keys and inputs that a person meets away from the
// happy path.
import AxeBuilder from '@axe-core/playwright';
import { type Page, type Route } from '@playwright/test';
import { type Agent, DEMO_PASSWORD, expect, notice, signIn, test } from './fixtures';

const DESK = { width: 1366, height: 800 };
const PHONE = { width: 390, height: 844 };
const LONG_SHARE = 'Family-photo-archive-2009-to-2026-scanned-slides';
const LONG_URL = 'https://example.invalid/a/very/long/pasted/address/that/has/no/spaces/at/all/' + 'x'.repeat(60);

/** Serious and critical WCAG 2.1 A/AA findings on the page as it is now. */
async function audit(page: Page, where: string) {
  const r = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).analyze();
  const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${where}: ${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  expect(bad).toEqual([]);
}

async function noSidewaysScroll(page: Page, where: string) {
  const wide = await page.evaluate(() => ({ doc: document.documentElement.scrollWidth, win: innerWidth }));
  expect(wide.doc, `${where} is ${wide.doc} px wide in a ${wide.win} px window`).toBeLessThanOrEqual(wide.win);
}

/** A share whose name and description are as long as people make them. */
async function addLongShare(page: Page, agent: Agent) {
  const r = await page.request.post(agent.url + '/api/shares', {
    headers: { 'X-Pelrin': '1' }, data: { name: LONG_SHARE, description: LONG_URL },
  });
  expect(r.status()).toBe(201);
}

async function settled(page: Page) {
  await expect(page.locator('h1').first()).toBeVisible();
  await expect(page.locator('.loading')).toHaveCount(0);
}

for (const scheme of ['light', 'dark'] as const) {
  for (const [size, viewport] of [['desk', DESK], ['phone', PHONE]] as const) {
    test(`every view passes the audit and fits the width: ${size}, ${scheme}`, async ({ page, agent }) => {
      await page.setViewportSize(viewport);
      // Without motion, so colours are measured as they settle, not mid fade-in.
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await page.goto(agent.url + '/');
      await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
      await audit(page, 'sign-in');
      await signIn(page, agent);
      await addLongShare(page, agent);
      const users = await (await page.request.get(agent.url + '/api/users')).json();
      const lena = users.find((u: { username: string }) => u.username === 'lena');
      const views = ['dashboard', 'storage', 'files', 'files/Family', `files/${LONG_SHARE}`, 'apps', 'backups',
        'installer', 'settings', 'user/', `user/${lena.id}`, 'account', 'alerts', 'trash/Family'];
      for (const v of views) {
        await page.goto(`${agent.url}/#/${v}`);
        await settled(page);
        await audit(page, v);
        await noSidewaysScroll(page, v);
      }
      await page.goto(agent.url + '/#/backups');
      await page.getByRole('button', { name: 'Add job' }).click();
      await expect(page.getByRole('heading', { name: 'New backup job' })).toBeVisible();
      await noSidewaysScroll(page, 'add job');
      await audit(page, 'add job');
      // The filled danger colour carries its text in both schemes.
      await page.goto(agent.url + '/#/files/Family');
      await page.getByRole('button', { name: /^Delete / }).first().click();
      await expect(page.getByRole('dialog')).toBeVisible();
      await audit(page, 'delete dialog');
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      await page.goto(agent.url + '/#/files/Family/no-such-folder');
      await expect(page.locator('.banner.bad')).toBeVisible();
      await audit(page, 'missing folder');
    });
  }
}

test('every control keeps a name at phone size; the page title names the view', async ({ page, agent }) => {
  await page.setViewportSize(PHONE);
  await signIn(page, agent);
  const top = page.locator('.topbar');
  await expect(top.getByRole('button', { name: 'Sign out' })).toBeVisible();
  await expect(top.getByRole('link', { name: /Pelrin OS/ })).toBeVisible();
  await expect(page).toHaveTitle('Overview — Pelrin OS');
  await page.goto(agent.url + '/#/files/Family');
  await expect(page).toHaveTitle('Files · Family — Pelrin OS');
  await page.goto(agent.url + '/#/settings');
  await expect(page).toHaveTitle('Settings — Pelrin OS');
});

test('keys: focus after sign-in, the More menu and the Apps tabs', async ({ page, agent }) => {
  await signIn(page, agent);
  expect(await page.evaluate(() => document.activeElement?.tagName)).not.toBe('BODY');
  await expect(page.locator('#main')).toBeFocused();

  await page.goto(agent.url + '/#/apps');
  const installed = page.getByRole('tab', { name: /Installed/ });
  await installed.focus();
  await page.keyboard.press('ArrowRight');
  const all = page.getByRole('tab', { name: /All apps/ });
  await expect(all).toBeFocused();
  await expect(all).toHaveAttribute('aria-selected', 'true');
  await expect(page.locator('.app-card')).toHaveCount(6);
  await page.keyboard.press('ArrowLeft');
  await expect(installed).toHaveAttribute('aria-selected', 'true');

  await page.setViewportSize(PHONE);
  const more = page.getByRole('button', { name: 'More' });
  await more.focus();
  await page.keyboard.press('Enter');
  const items = page.getByRole('menu').getByRole('menuitem');
  await expect(items.first()).toBeFocused();
  await page.keyboard.press('ArrowDown');
  await expect(items.nth(1)).toBeFocused();
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await expect(items.last()).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('menu')).toHaveCount(0);
  await expect(more).toBeFocused();
});

const failWith = (status: number) => (route: Route) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ error: 'the NAS is busy' }) });

test('a failed load is said once, with a way to try again', async ({ page, agent }) => {
  await signIn(page, agent);
  const cases: { view: string; api: string; ready: RegExp }[] = [
    { view: 'storage', api: '**/api/system', ready: /RAID arrays/ },
    { view: 'installer', api: '**/api/installer', ready: /Blockers/ },
    { view: 'settings', api: '**/api/users', ready: /Members/ },
    { view: 'backups', api: '**/api/backups', ready: /Recent runs/ },
  ];
  for (const c of cases) {
    await page.route(c.api, failWith(503));
    await page.goto(`${agent.url}/#/${c.view}`);
    const problem = page.locator('.load-error');
    await expect(problem, c.view).toContainText('could not be read');
    await expect(notice(page), c.view).toContainText('the NAS is busy');
    await expect(page.getByText('the NAS is busy'), c.view).toHaveCount(1);
    await expect(page.locator('.loading'), c.view).toHaveCount(0);
    await page.unroute(c.api);
    // The backups page polls and may recover before the click.
    await problem.getByRole('button', { name: 'Try again' }).click({ timeout: 2000 }).catch(() => {});
    await expect(page.locator('.main'), c.view).toContainText(c.ready);
    await expect(page.locator('.load-error'), c.view).toHaveCount(0);
  }
});

test('the three copies are not called missing while the jobs are unknown', async ({ page, agent }) => {
  await signIn(page, agent);
  let release = () => {};
  const held = new Promise<void>((ok) => { release = ok; });
  await page.route('**/api/backups', async (route) => {
    await held;
    await route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"the NAS is busy"}' });
  });
  await page.goto(agent.url + '/#/backups');
  const copies = page.locator('.copies');
  await expect(copies).toContainText('Reading…');
  await expect(copies).not.toContainText('Missing');
  release();
  await expect(page.locator('.load-error')).toBeVisible();
  await expect(copies).not.toContainText('Missing');
  await expect(copies).toContainText('Unknown');
});

test('a missing folder or a lost connection is said once, with a retry', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family/no-such-folder');
  const banner = page.locator('.banner.bad');
  await expect(banner).toHaveText(/This folder could not be opened.\s*Try again/);
  const reason = (await notice(page).locator('span').textContent()) ?? '';
  expect(reason).not.toBe('');
  await expect(page.getByText(reason, { exact: true })).toHaveCount(1);

  await page.route('**/api/files?*', (r) => r.abort());
  await page.goto(agent.url + '/#/files/Family');
  await expect(notice(page)).toContainText('Lost connection to the NAS');
  await expect(page.getByText('Lost connection to the NAS', { exact: false })).toHaveCount(1);
  await expect(banner).toContainText('This folder could not be opened.');
  await page.unroute('**/api/files?*');
  await banner.getByRole('button', { name: 'Try again' }).click();
  await expect(page.locator('.entries li').first()).toBeVisible();
});

test('values on the overview are marked while the NAS cannot be reached', async ({ page, agent }) => {
  await signIn(page, agent);
  await expect(page.getByTestId('cpu')).toHaveText(/%$/);
  await page.route('**/api/system', (r) => r.abort());
  const stale = page.locator('.stale-mark');
  await expect(stale).toContainText('Lost connection to the NAS', { timeout: 15_000 });
  await expect(page.locator('.overview .grid.metrics')).toHaveClass(/stale/);
  await page.unroute('**/api/system');
  await expect(stale).toHaveCount(0, { timeout: 15_000 });
});

test('installer: the wrong-model box says why, and a stale confirm error goes when the install runs', async ({ page, startAgent }) => {
  const wrong = await startAgent({ args: ['-scenario', 'wrong-model'] });
  await signIn(page, wrong);
  await page.goto(wrong.url + '/#/installer');
  const install = page.locator('.card', { has: page.getByRole('heading', { name: 'Install', exact: true }) });
  await expect(install).toContainText(/No supported board|cannot be installed/);

  const agent = await startAgent();
  await signIn(page, agent);
  await page.goto(agent.url + '/#/installer');
  await page.getByRole('button', { name: 'Back up boot flash' }).first().click();
  await expect(page.locator('[data-check="flash-backup"] .badge')).toHaveText('Pass', { timeout: 30_000 });
  const ack = page.getByRole('checkbox', { name: 'I understand these warnings and want to continue.' });
  if (await ack.count()) await ack.check();
  await page.getByRole('button', { name: 'Start practice run' }).click();
  await expect(page.getByText('Exactly what the install will do. Nothing was written.')).toBeVisible({ timeout: 20_000 });
  const phrase = (await page.locator('code.phrase').textContent()) ?? '';
  const input = page.getByLabel(/to confirm/);
  await input.fill('not the phrase');
  await page.getByRole('button', { name: 'Install', exact: true }).click();
  await expect(page.locator('.notice.error')).toContainText('to confirm');
  await input.fill(phrase);
  await page.getByRole('button', { name: 'Install', exact: true }).click();
  await expect(page.getByText('Keep the power on. Do not close this page.')).toBeVisible();
  await expect(page.locator('.notice.error')).toHaveCount(0);
});

test('layout: phone hints, notices clear of the details, Create share beside its fields', async ({ page, agent, startAgent }) => {
  await page.setViewportSize(PHONE);
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family');
  await expect(page.locator('.entries li').first()).toBeVisible();
  await expect(page.getByText('Drag files here', { exact: false })).toBeHidden();
  await page.locator('button.entry-name').first().click();
  const details = page.locator('.details');
  await details.getByRole('button', { name: 'Copy network path' }).click();
  await expect(notice(page)).toBeVisible();
  const n = (await notice(page).boundingBox())!;
  for (const b of await details.locator('.row-actions > *').all()) {
    const r = (await b.boundingBox())!;
    const overlap = n.x < r.x + r.width && r.x < n.x + n.width && n.y < r.y + r.height && r.y < n.y + n.height;
    expect(overlap, 'the notice covers a button of the details panel').toBe(false);
  }

  const fresh = await startAgent({ sim: false });
  await page.setViewportSize(DESK);
  await page.goto(fresh.url + '/');
  await page.getByLabel('Your name').fill('Mira Okafor');
  await page.getByLabel('User name').fill('mira');
  await page.getByLabel('Password').fill('a long passphrase');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.goto(fresh.url + '/#/settings');
  const field = page.getByLabel('New share');
  const button = page.getByRole('button', { name: 'Create share' });
  await expect(button).toBeVisible();
  const f = (await field.boundingBox())!;
  const b = (await button.boundingBox())!;
  expect(b.y - (f.y + f.height)).toBeLessThan(60);
});

test('input: Create share once per click burst, clear limits, Start only when the app fits', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/settings');
  let posts = 0;
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/shares')) posts++; });
  await page.getByLabel('New share').fill('Garden');
  await page.getByRole('button', { name: 'Create share' }).dblclick();
  await expect(notice(page)).toHaveText(/Share created/);
  await page.waitForTimeout(300);
  expect(posts).toBe(1);

  await page.goto(agent.url + '/#/user/');
  await page.getByLabel('User name').fill('nils');
  await page.getByLabel('Password').fill('a long passphrase');
  await page.getByLabel(/Storage limit/).fill('99999999999');
  await page.getByRole('button', { name: 'Add member' }).click();
  await expect(page.getByText(/cannot decode/)).toHaveCount(0);
  await expect(page.locator('.form-error')).toContainText('Storage limit');

  await page.goto(agent.url + '/#/backups');
  await page.getByRole('button', { name: 'Add job' }).click();
  await page.getByLabel('Name').fill('Too many');
  await page.getByLabel('Versions to keep').fill('99999999999');
  await page.getByRole('button', { name: 'Create job' }).click();
  await expect(page.getByText(/cannot decode/)).toHaveCount(0);
  await expect(page.locator('.form-error')).toContainText('Versions to keep');

  // Plex is installed and stopped and needs more memory than is free.
  const apps = await (await page.request.get(agent.url + '/api/apps')).json();
  const big = apps.apps.find((a: { installed?: unknown }) => !a.installed);
  big.installed = { status: 'stopped', version: big.version };
  big.memMB = apps.budget.freeMB + 100;
  await page.route('**/api/apps', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(apps) }));
  await page.goto(agent.url + '/#/apps');
  const card = page.locator('.app-card', { hasText: big.name });
  await expect(card).toContainText(`Needs ${big.memMB} MB`);
  await expect(card.getByRole('button', { name: 'Start' })).toHaveCount(0);
});

test('the sign-in hint names the password the agent was built with', async ({ page, agent }) => {
  await page.goto(agent.url + '/');
  await expect(page.locator('.sim-hint code').last()).toHaveText(DEMO_PASSWORD);
  await page.getByLabel('Password').fill(DEMO_PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).toHaveURL(/#\/dashboard$/);
});

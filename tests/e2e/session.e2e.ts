import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { DEMO_PASSWORD, expect, signIn, test } from './fixtures';

const SHOTS = join(__dirname, 'screenshots');

test('the first visit of a fresh box shows first-run setup, whose account becomes an admin', async ({ page, startAgent }) => {
  const agent = await startAgent({ sim: false });
  await page.goto(agent.url + '/');
  await expect(page.getByRole('heading', { name: 'Set up your NAS' })).toBeVisible();
  await page.getByLabel('Your name').fill('Mira Okafor');
  await page.getByLabel('User name').fill('mira');
  await page.getByLabel('Password').fill('a long passphrase');
  await page.getByRole('button', { name: 'Create account' }).click();

  await expect(page).toHaveURL(/#\/dashboard$/);
  await expect(page.getByRole('navigation', { name: 'Main', exact: true }).getByRole('link', { name: 'Storage' }))
    .toBeVisible();
  const session = await (await page.request.get(agent.url + '/api/session')).json();
  expect(session.user).toMatchObject({ username: 'mira', fullName: 'Mira Okafor', role: 'admin' });
});

test('an admin signs in with the demo password shown on the page and sees the simulator', async ({ page, agent }) => {
  await page.goto(agent.url + '/');
  const hint = page.locator('.sim-hint');
  for (const name of ['admin', 'lena', 'tomas', 'guest', DEMO_PASSWORD]) await expect(hint).toContainText(name);
  await expect(page.getByLabel('User name')).toHaveValue('admin');

  await page.getByLabel('Password').fill('wrong password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('wrong username or password');

  await signIn(page, agent);
  const top = page.locator('.topbar');
  await expect(top).toContainText('pelrin-sim');
  await expect(top).toContainText(' · 192.168.1.50');
  await expect(top).toContainText('Simulator');

  // The simulated EX2 Ultra: a 3.84 TB volume with 1.412 TB free, two mirrored disks, demo shares.
  await expect(page.getByTestId('volume-used')).toHaveText('2.4 TB');
  await expect(page.locator('.volume-card')).toContainText('of 3.8 TB');
  await expect(page.locator('.volume-card')).toContainText('63% used · 1.4 TB free');
  await expect(page.getByTestId('uptime')).toHaveText(/^\d+d \d+h$/);
  await expect(page.getByTestId('cpu')).toHaveText(/^\d+%$/);
  await expect(page.getByTestId('net-rx')).toHaveText(/B\/s$/);
  const shares = page.locator('.shares-list');
  await expect(shares.locator('li')).toHaveCount(5);
  await expect(shares).toContainText('Family');
  await expect(shares.locator('li').first()).toContainText(/SMB · 10 files · \d+ B/);
  await expect(shares.locator('li').first()).toContainText('Read & write');
  const services = page.locator('.services');
  await expect(services.locator('li')).toHaveCount(5);
  await expect(services.locator('li', { hasText: 'SMB file sharing' })).toContainText('active');
  await expect(services.locator('li', { hasText: 'NFS' })).toContainText('inactive');
  await expect(page.locator('.installer-card')).toContainText('Open checks');

  await page.locator('.topbar').getByRole('button', { name: 'Sign out' }).click();
  await expect(page.locator('.notice')).toHaveText(/Signed out/);
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
});

test('a member sees no Storage, Apps, Sync and backups or Install and safety', async ({ page, agent }) => {
  await signIn(page, agent, 'lena');
  const nav = page.getByRole('navigation', { name: 'Main', exact: true });
  await expect(nav.getByRole('link')).toHaveText(['Overview', 'Files', 'Settings', 'My account']);
  await expect(page.locator('.installer-card')).toHaveCount(0);
  // lena has Family and Photos read-write and Media read only.
  await expect(page.locator('.shares-list li')).toHaveCount(3);
  await expect(page.locator('.shares-list li', { hasText: 'Media' })).toContainText('Read only');

  // An admin view asked for by address shows the overview instead.
  await page.goto(agent.url + '/#/storage');
  await expect(page.getByRole('heading', { name: 'Overview', level: 1 })).toBeVisible();
  await page.goto(agent.url + '/#/settings');
  await expect(page.getByRole('heading', { name: 'Members' })).toHaveCount(0);

  await page.setViewportSize({ width: 390, height: 844 });
  const bar = page.getByRole('navigation', { name: 'Main (narrow)' });
  await expect(bar.locator('> a')).toHaveText(['Overview', 'Files']);
  await bar.getByRole('button', { name: 'More' }).click();
  await expect(page.getByRole('menu').getByRole('menuitem')).toHaveText(['Settings', 'My account', 'Sign out']);
});

test('the narrow bar of an admin and screenshots of the overview at both sizes', async ({ page, agent }) => {
  await signIn(page, agent);
  await expect(page.getByTestId('volume-used')).toHaveText('2.4 TB');
  // Two polls give the history charts a line.
  await expect(page.locator('.spark .line').first()).toBeVisible({ timeout: 15_000 });
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, 'overview-1280x800.png') });

  await page.setViewportSize({ width: 390, height: 844 });
  const bar = page.getByRole('navigation', { name: 'Main (narrow)' });
  await expect(bar.locator('> a')).toHaveText(['Overview', 'Files', 'Apps', 'Backups']);
  await page.screenshot({ path: join(SHOTS, 'overview-390x844.png') });
  await page.screenshot({ path: join(SHOTS, 'overview-390x844-full.png'), fullPage: true });
  await bar.getByRole('button', { name: 'More' }).click();
  await expect(page.getByRole('menu').getByRole('menuitem'))
    .toHaveText(['Storage', 'Install & safety', 'Settings', 'My account', 'Sign out']);
});

test('an admin on kexec gets the power buttons, each confirmed first, and no Install and safety', async ({ page, startAgent }) => {
  const agent = await startAgent({ sim: false, args: ['-platform', 'kexec'] });
  await page.goto(agent.url + '/');
  await page.getByLabel('Your name').fill('Owner');
  await page.getByLabel('User name').fill('owner');
  await page.getByLabel('Password').fill('a long passphrase');
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page).toHaveURL(/#\/dashboard$/);
  const nav = page.getByRole('navigation', { name: 'Main', exact: true });
  await expect(nav.getByRole('link')).toHaveText(['Overview', 'Storage', 'Files', 'Apps', 'Sync & backups', 'Settings',
    'My account']);
  await expect(page.locator('.installer-card')).toHaveCount(0);

  await nav.getByRole('link', { name: 'Settings' }).click();
  const power = page.locator('.card', { has: page.getByRole('heading', { name: 'Power' }) });
  for (const [button, text] of [
    ['Restart', 'Restart the NAS? Pelrin is unavailable for about 5 minutes.'],
    ['Shut down', 'Shut down the NAS? It switches off in about 3 minutes. Press its power button to start it again.'],
    ['Go back to My Cloud OS', 'Go back to My Cloud OS until the next restart? Pelrin starts again at the next boot.'],
  ]) {
    await power.getByRole('button', { name: button }).click();
    await expect(page.getByRole('dialog')).toHaveText(new RegExp('^' + text.replace(/[?.]/g, '\\$&')));
    // Declined: nothing is sent (a real box would act on it).
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    await expect(page.getByRole('dialog')).toHaveCount(0);
  }
  await expect(power.getByRole('button')).toHaveCount(3);
});

test('keyboard only: sign in, move through the navigation, with the focus always visible', async ({ page, agent }) => {
  await page.goto(agent.url + '/');
  await expect(page.getByLabel('Password')).toBeFocused();
  await page.keyboard.type(DEMO_PASSWORD);
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(/#\/dashboard$/);

  // The view takes the focus; the navigation sits before it.
  await expect(page.locator('#main')).toBeFocused();
  const files = page.getByRole('navigation', { name: 'Main', exact: true }).getByRole('link', { name: 'Files' });
  for (let i = 0; i < 20 && !(await files.evaluate((el) => el === document.activeElement)); i++) {
    await page.keyboard.press('Shift+Tab');
  }
  await expect(files).toBeFocused();
  expect(await files.evaluate((el) => getComputedStyle(el).outlineStyle)).not.toBe('none');
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(/#\/files$/);
  await expect(page.getByRole('heading', { name: 'Files', level: 1 })).toBeVisible();
  await expect(page.locator('#main')).toBeFocused();

  // From the top of the page the skip link leads past the navigation.
  const skip = page.getByRole('link', { name: 'Skip to content' });
  for (let i = 0; i < 20 && !(await skip.evaluate((el) => el === document.activeElement)); i++) {
    await page.keyboard.press('Shift+Tab');
  }
  await expect(skip).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.locator('#main')).toBeFocused();
});

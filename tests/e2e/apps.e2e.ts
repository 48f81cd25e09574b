import { expect, notice, signIn, test } from './fixtures';

test('apps: tabs, categories, budget, install, details with mounts and logs', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/apps');
  const cards = page.locator('.app-card');
  // The simulator installs Syncthing, Navidrome and Pi-hole.
  await expect(cards.locator('.title')).toHaveText(['Syncthing', 'Navidrome', 'Pi-hole']);
  await expect(page.locator('.budget')).toContainText('377 MB free');
  await expect(cards.filter({ hasText: 'Navidrome' }).getByRole('button', { name: 'Update 0.55' })).toBeVisible();
  await expect(cards.filter({ hasText: 'Syncthing' }).getByRole('link', { name: 'Open' }))
    .toHaveAttribute('href', 'http://127.0.0.1:8384/');

  await page.getByRole('tab', { name: /All apps/ }).click();
  await expect(cards).toHaveCount(6);
  await page.getByRole('button', { name: 'Network', exact: true }).click();
  await expect(cards.locator('.title')).toHaveText(['Pi-hole', 'Tailscale']);
  await page.getByRole('button', { name: 'All', exact: true }).click();

  await cards.filter({ hasText: 'Vaultwarden' }).getByRole('button', { name: 'Install', exact: true }).click();
  await expect(notice(page)).toHaveText(/Vaultwarden installed and started/);
  await expect(page.locator('.budget')).toContainText('313 MB free');

  await cards.filter({ hasText: 'Navidrome' }).locator('.app-head').click();
  const details = page.locator('.app-details');
  await expect(details).toContainText('deluan/navidrome:0.54');
  await expect(details.locator('.mounts li')).toHaveText(['Media → /music (read-only)', 'app data → /data']);
  await expect(details.locator('.logs')).toContainText('Listening on :4533');

  await cards.filter({ hasText: 'Pi-hole' }).getByRole('button', { name: 'Remove', exact: true }).click();
  await expect(page.getByRole('dialog')).toContainText(
    'Remove Pi-hole? Its settings stay on the NAS, so reinstalling picks up where you left off.');
  await page.getByRole('dialog').getByRole('button', { name: 'Remove', exact: true }).click();
  await expect(notice(page)).toHaveText(/Pi-hole removed/);
});

import { expect, signIn, test } from './fixtures';

test('the installer walks from pre-flight to "Installed and verified"', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/installer');
  const gate = page.locator('.gate');
  await expect(gate).toContainText('Install locked');
  await expect(page.locator('.stepper li.current')).toContainText('Pre-flight');

  // The boot-flash backup clears the last blocker.
  await page.getByRole('button', { name: 'Back up boot flash' }).first().click();
  await expect(page.locator('[data-check="flash-backup"] .badge')).toHaveText('Pass', { timeout: 30_000 });

  const ack = page.getByRole('checkbox', { name: 'I understand these warnings and want to continue.' });
  if (await ack.count()) await ack.check();
  await expect(gate).toContainText('Ready for practice run');

  await page.getByRole('button', { name: 'Start practice run' }).click();
  await expect(page.getByText('Exactly what the install will do. Nothing was written.')).toBeVisible({ timeout: 30_000 });
  await expect(page.locator('.stepper li.current')).toContainText('Install');

  const phrase = await page.locator('code.phrase').innerText();
  expect(phrase).toBe('INSTALL EX2-ULTRA');
  await page.getByLabel(/to confirm/).fill('install ex2-ultra');
  await page.getByRole('button', { name: 'Install', exact: true }).click();
  await expect(page.locator('.notice.error')).toContainText('type "INSTALL EX2-ULTRA" to confirm');

  await page.getByLabel(/to confirm/).fill(phrase);
  await page.getByRole('button', { name: 'Install', exact: true }).click();
  await expect(page.getByText('Keep the power on. Do not close this page.')).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Installed and verified' })).toBeVisible({ timeout: 30_000 });
  await expect(gate).toContainText('Installed');
  await expect(page.locator('.stepper li.done')).toHaveCount(4);
  await expect(page.locator('.recovery')).toContainText('stock_bootcmd');
});

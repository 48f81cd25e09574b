import { expect, notice, signIn, test } from './fixtures';

test('backups: the three-copy panel, and Run now goes from running to ok', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/backups');

  const copies = page.locator('.copies .copy');
  await expect(copies).toHaveCount(3);
  await expect(copies.nth(0)).toContainText('Mirrored drives');
  await expect(copies.nth(0)).toContainText('RAID 1 · sda2[0] sdb2[1]');
  await expect(copies.nth(0)).toContainText('Protected');
  await expect(copies.nth(1)).toContainText('Photos & Family to USB');
  await expect(copies.nth(2)).toContainText('Offsite copy (Backblaze B2)');
  await expect(page.locator('.runs li')).toHaveCount(6);

  const job = page.locator('.job', { hasText: 'Photos & Family to USB' });
  await job.getByRole('button', { name: 'Run now' }).click();
  await expect(notice(page)).toHaveText(/Photos & Family to USB started/);
  await expect(job.locator('.badge')).toHaveText('Running');
  await expect(job.locator('.badge')).toHaveText('OK', { timeout: 30_000 });
  await expect(page.locator('.runs li').first()).toContainText('Photos & Family to USB');
  await expect(page.locator('.runs li').first()).toContainText('Today');
});

test('backups: a new job with the form defaults, pause, resume and delete', async ({ page, agent }) => {
  const bodies: unknown[] = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/backups')) bodies.push(r.postDataJSON());
  });
  await signIn(page, agent);
  await page.goto(agent.url + '/#/backups');
  await page.getByRole('button', { name: 'Add job' }).click();
  await page.getByLabel('Name').fill('Media to USB');
  await page.getByRole('checkbox', { name: 'Media' }).check();
  await expect(page.getByRole('combobox', { name: 'USB drive' })).toHaveValue('/media/T7-Shield');
  await expect(page.getByLabel('Folder on the drive')).toHaveValue('pelrin');
  await page.getByLabel('Folder on the drive').fill('/media-copy');
  await page.getByRole('button', { name: 'Create job' }).click();
  await expect(notice(page)).toHaveText(/Backup job created/);
  expect(bodies).toEqual([{
    name: 'Media to USB', kind: 'usb', shares: ['Media'], target: '/media/T7-Shield/media-copy', schedule: 'daily',
    hour: 2, keep: 14,
  }]);

  const job = page.locator('.job', { hasText: 'Media to USB' });
  await expect(job).toContainText('Daily at 02:00');
  await job.getByRole('button', { name: 'Pause' }).click();
  await expect(notice(page)).toHaveText(/Job paused/);
  await expect(job.locator('.badge')).toHaveText('Paused');
  await job.getByRole('button', { name: 'Resume' }).click();
  await expect(notice(page)).toHaveText(/Job resumed/);
  await job.getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByRole('dialog')).toContainText('Delete "Media to USB"? Copies already made stay where they are.');
  await page.getByRole('dialog').getByRole('button', { name: 'Delete job' }).click();
  await expect(notice(page)).toHaveText(/Job deleted/);
  await expect(job).toHaveCount(0);
});

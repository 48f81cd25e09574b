import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { expect, notice, signIn, test } from './fixtures';

// Names in a zip, as Python's zipfile reads them (after checking every CRC).
function zipNames(path: string): string[] {
  const out = execFileSync('python3', ['-c',
    'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n' +
    'print("\\n".join(sorted(z.namelist())))', path]);
  return out.toString().trim().split('\n');
}

// Clicks a zip link and returns the archive's suggested name and its entries.
async function downloadZip(page: Page, dir: string, link: Locator): Promise<[string, string[]]> {
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const path = join(dir, download.suggestedFilename());
  await download.saveAs(path);
  return [download.suggestedFilename(), zipNames(path)];
}

test('a folder and one of its folders download as zips that unpack', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family');
  await expect(page.locator('.entries li').first()).toBeVisible();

  const [wholeName, names] = await downloadZip(page, agent.dir, page.getByRole('link', { name: 'Download as zip' }));
  expect(wholeName).toBe('Family.zip');
  expect(names).toContain('Family/');
  expect(names).toContain('Family/Recipes/');
  expect(names.some((n) => n.startsWith('Family/.trash'))).toBe(false);

  await page.getByRole('button', { name: 'Details of Recipes' }).click();
  const details = page.getByRole('complementary', { name: 'Details of Recipes' });
  const [oneName, inner] = await downloadZip(page, agent.dir, details.getByRole('link', { name: 'Download as zip' }));
  expect(oneName).toBe('Recipes.zip');
  expect(inner[0]).toBe('Recipes/');
  expect(inner.length).toBeGreaterThan(1);
  expect(inner.every((n) => n.startsWith('Recipes/'))).toBe(true);
});

test('a large upload goes up resumably, pauses and resumes, and arrives whole', async ({ page, agent }) => {
  // Above the size from which the console sends resumably.
  const bytes = Buffer.alloc(20 * 1024 * 1024 + 123);
  for (let i = 0; i < bytes.length; i += 4096) bytes.writeUInt32LE((i * 2654435761) >>> 0, i);
  const file = join(agent.dir, 'holiday.mov');
  writeFileSync(file, bytes);

  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family');
  await expect(page.locator('.entries li').first()).toBeVisible();

  // The first piece waits until the test lets it go, so the pause finds it in flight.
  let release = () => {};
  const held = new Promise<void>((r) => (release = r));
  const seen: string[] = [];
  let first = true;
  await page.route('**/api/files/tus**', async (route) => {
    const req = route.request();
    seen.push(req.method());
    if (req.method() === 'PATCH' && first) {
      first = false;
      await held;
      await route.abort().catch(() => {});
      return;
    }
    await route.continue();
  });

  await page.getByTestId('upload-input').setInputFiles(file);
  const status = page.getByTestId('resumable-upload');
  await expect(status).toContainText('Uploading holiday.mov');
  await expect.poll(() => seen.includes('PATCH')).toBe(true);
  await status.getByRole('button', { name: 'Pause' }).click();
  await expect(status).toContainText('Paused holiday.mov');
  release();
  await status.getByRole('button', { name: 'Resume' }).click();
  await expect(notice(page)).toHaveText(/Uploaded 1 file/, { timeout: 30_000 });
  await expect(status).toBeHidden();
  await expect(page.locator('.entries')).toContainText('holiday.mov');

  expect(seen[0]).toBe('POST');
  expect(seen).toContain('HEAD');  // resumed from where the agent stood
  const got = readFileSync(join(agent.dir, 'shares', 'Family', 'holiday.mov'));
  expect(createHash('sha256').update(got).digest('hex')).toBe(createHash('sha256').update(bytes).digest('hex'));
});

import { expect, notice, signIn, test } from './fixtures';

test('uploading two files sends one request with two file fields and says "Uploaded 2 files"', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family/Recipes');
  await expect(page.locator('.entries li')).toHaveCount(2);

  const uploads: { headers: Record<string, string>; saved: Promise<unknown> }[] = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/files/upload')) {
      uploads.push({ headers: r.headers(), saved: r.response().then((res) => res?.json()) });
    }
  });
  await page.getByTestId('upload-input').setInputFiles([
    { name: 'soup.txt', mimeType: 'text/plain', buffer: Buffer.from('lentils, cumin, lime\n') },
    { name: 'bread.md', mimeType: 'text/markdown', buffer: Buffer.from('# Flatbread\n') },
  ]);
  await expect(notice(page)).toHaveText(/Uploaded 2 files/);
  expect(uploads).toHaveLength(1);
  expect(uploads[0].headers['x-pelrin']).toBe('1');
  expect(uploads[0].headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
  // The browser does not show blob-backed bodies to the test; the agent's answer names both parts.
  expect(await uploads[0].saved).toEqual({ saved: ['soup.txt', 'bread.md'] });
  await expect(page.locator('.entries li')).toHaveCount(4);
  await expect(page.locator('.entries')).toContainText('soup.txt');
  await expect(page.locator('.entries')).toContainText('bread.md');

  const one = await page.request.get(agent.url + '/api/files/download?path=' + encodeURIComponent('Family/Recipes/soup.txt'));
  expect(await one.text()).toBe('lentils, cumin, lime\n');
});

test('files: browse, filter, details with the network path, new folder, rename and delete', async ({ page, agent }) => {
  const changing: string[] = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/') && r.method() !== 'GET') changing.push(`${r.method()} ${r.headers()['x-pelrin']}`);
  });
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files');
  await expect(page.locator('.share-tile')).toHaveCount(5);
  await page.locator('.share-tile', { hasText: 'Family' }).click();
  await expect(page).toHaveURL(/#\/files\/Family$/);
  // Folders first, as the agent orders them.
  await expect(page.locator('.entries .entry-name')).toHaveText(['House', 'Recipes', 'Trips', 'budget-2026.xlsx',
    'school-calendar.pdf']);

  await page.getByLabel('Filter names').fill('BUDGET');
  await expect(page.locator('.entries .entry-name')).toHaveText(['budget-2026.xlsx']);
  await page.getByLabel('Filter names').fill('');

  await page.getByRole('button', { name: 'budget-2026.xlsx', exact: true }).click();
  const details = page.getByRole('complementary', { name: 'Details of budget-2026.xlsx' });
  await expect(details).toContainText('Spreadsheet');
  await expect(details.getByTestId('network-path')).toHaveText('\\\\192.168.1.50\\Family\\budget-2026.xlsx');
  await details.getByRole('button', { name: 'Copy network path' }).click();
  // Plain http on loopback may or may not grant the clipboard: either notice is right.
  await expect(notice(page)).toHaveText(/Network path copied|\\\\192\.168\.1\.50\\Family\\budget-2026\.xlsx/);

  await page.getByRole('button', { name: 'New folder' }).click();
  await page.getByLabel('New folder name').fill('Taxes 2026');
  await page.getByRole('dialog').getByRole('button', { name: 'Create' }).click();
  await expect(notice(page)).toHaveText(/Folder created/);
  await expect(page.getByRole('link', { name: 'Taxes 2026' })).toBeVisible();

  await page.getByRole('button', { name: 'Rename Taxes 2026' }).click();
  await expect(page.getByLabel('Rename to')).toHaveValue('Taxes 2026');
  await page.getByLabel('Rename to').fill('Taxes');
  await page.keyboard.press('Enter');
  await expect(notice(page)).toHaveText(/Renamed/);
  await expect(page.getByRole('link', { name: 'Taxes', exact: true })).toBeVisible();

  await page.getByRole('button', { name: 'Delete Taxes' }).click();
  await expect(page.getByRole('dialog')).toContainText('Move “Taxes” to this share\'s trash?');
  await page.getByRole('dialog').getByRole('button', { name: 'Move to trash' }).click();
  await expect(notice(page)).toHaveText(/Moved to trash/);
  await expect(page.getByRole('link', { name: 'Taxes', exact: true })).toHaveCount(0);

  // Sign-in, mkdir, rename and delete: every one carried the header.
  expect(changing).toEqual(['POST 1', 'POST 1', 'POST 1', 'POST 1']);

  await page.getByRole('link', { name: 'Trips' }).click();
  await expect(page.locator('.crumbs')).toHaveText(/Files.*Family.*Trips/);
  await page.getByRole('link', { name: 'Goa 2025' }).click();
  await expect(page).toHaveURL(/#\/files\/Family\/Trips\/Goa%202025$/);
  await expect(page.locator('.entries li')).toHaveCount(3);
});

test('a member with read-only access gets no changing actions', async ({ page, agent }) => {
  await signIn(page, agent, 'guest');
  await page.goto(agent.url + '/#/files/Media');
  await expect(page.locator('.entries li')).toHaveCount(3);
  await expect(page.getByRole('button', { name: 'Upload files' })).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'New folder' })).toHaveCount(0);
  await expect(page.getByRole('button', { name: /^Rename / })).toHaveCount(0);
  await expect(page.getByText('Drag files here or use Upload files.')).toHaveCount(0);
});

import { expect, notice, signIn, test } from './fixtures';

test('trash: a deleted file is listed with where it was and comes back on restore', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family');
  await page.getByRole('button', { name: 'Delete budget-2026.xlsx' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Move to trash' }).click();
  await expect(notice(page)).toHaveText(/Moved to trash/);
  await expect(page.getByRole('button', { name: 'budget-2026.xlsx', exact: true })).toHaveCount(0);

  await page.getByRole('link', { name: 'Trash' }).click();
  await expect(page).toHaveURL(/#\/trash\/Family$/);
  await expect(page.locator('.entries li')).toHaveCount(1);
  await expect(page.locator('.entries')).toContainText('Family/budget-2026.xlsx');
  await page.getByRole('button', { name: 'Restore Family/budget-2026.xlsx', exact: true }).click();
  await expect(notice(page)).toHaveText(/Restored to Family\/budget-2026\.xlsx/);
  await expect(page.getByText('The trash is empty.')).toBeVisible();

  await page.getByRole('link', { name: 'Back to Family' }).click();
  await expect(page.getByRole('button', { name: 'budget-2026.xlsx', exact: true })).toBeVisible();
});

test('move: two selected files go into a folder chosen in the picker', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family');
  await page.getByLabel('Select budget-2026.xlsx').check();
  await page.getByLabel('Select school-calendar.pdf').check();
  await expect(page.getByRole('toolbar', { name: 'Selected items' })).toContainText('2 selected');
  await page.getByRole('button', { name: 'Move…' }).click();

  const picker = page.getByRole('dialog');
  await expect(picker.getByTestId('picker-at')).toHaveText('Family');
  await picker.getByRole('button', { name: 'House' }).click();
  await expect(picker.getByTestId('picker-at')).toHaveText('Family/House');
  await picker.getByRole('button', { name: 'Move here' }).click();
  await expect(notice(page)).toHaveText(/Moved 2 items/);
  await expect(page.locator('.entries .entry-name')).toHaveText(['House', 'Recipes', 'Trips']);

  await page.getByRole('link', { name: 'House' }).click();
  await expect(page.locator('.entries')).toContainText('budget-2026.xlsx');
  await expect(page.locator('.entries')).toContainText('school-calendar.pdf');
});

test('an upload over an existing name asks first and keeps the old file in the trash', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family');
  const file = { name: 'budget-2026.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('new numbers') };
  await page.getByTestId('upload-input').setInputFiles([file]);
  await expect(page.getByRole('dialog')).toContainText('Replace “budget-2026.xlsx”?');
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await page.getByTestId('upload-input').setInputFiles([file]);
  await page.getByRole('dialog').getByRole('button', { name: 'Replace' }).click();
  await expect(notice(page)).toHaveText(/Uploaded 1 file/);
  const now = await page.request.get(agent.url + '/api/files/download?path=' + encodeURIComponent('Family/budget-2026.xlsx'));
  expect(await now.text()).toBe('new numbers');

  await page.getByRole('link', { name: 'Trash' }).click();
  await expect(page.locator('.entries li')).toHaveCount(1);
  await expect(page.locator('.entries')).toContainText('Family/budget-2026.xlsx');
});

test('copy: a file goes to another share through the picker, and the source stays', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/files/Family');
  await page.getByLabel('Select school-calendar.pdf').check();
  await page.getByRole('button', { name: 'Copy…' }).click();
  const picker = page.getByRole('dialog');
  await picker.getByRole('button', { name: 'Up' }).click();
  await expect(picker.getByTestId('picker-at')).toHaveText('Shares');
  await expect(picker.getByRole('button', { name: 'Copy here' })).toBeDisabled();
  await picker.getByRole('button', { name: 'Photos' }).click();
  await picker.getByRole('button', { name: 'Copy here' }).click();
  await expect(notice(page)).toHaveText(/Copied 1 item/);
  await expect(page.getByRole('button', { name: 'school-calendar.pdf', exact: true })).toBeVisible();
  const copy = await page.request.get(agent.url + '/api/files/download?path=' + encodeURIComponent('Photos/school-calendar.pdf'));
  expect(copy.status()).toBe(200);
});

import { expect, notice, signIn, test } from './fixtures';

test('settings and the user editor: a share, a member added, changed and deleted', async ({ page, agent }) => {
  await signIn(page, agent);
  await page.goto(agent.url + '/#/settings');
  await expect(page.locator('.card', { hasText: 'This NAS' })).toContainText('Pelrin OS v0.1.0-dev');
  await expect(page.locator('.card', { hasText: 'This NAS' })).toContainText('ARMv7');
  const members = page.locator('.card', { has: page.getByRole('heading', { name: 'Members' }) });
  await expect(members.locator('li', { hasText: 'Owner' })).toContainText('Owner · users, shares and installs');
  await expect(members.locator('li', { hasText: 'Lena T.' })).toContainText('3 shares · 500 GB quota');

  await page.getByLabel('New share').fill('Recordings');
  await page.getByLabel('Description').fill('Choir practice');
  await page.getByRole('button', { name: 'Create share' }).click();
  await expect(notice(page)).toHaveText(/Share created/);
  await expect(page.locator('.card', { has: page.getByRole('heading', { name: 'Shares' }) })).toContainText('Recordings');

  await page.getByRole('link', { name: 'Add member' }).click();
  await expect(page).toHaveURL(/#\/user$/);
  await page.getByLabel('User name').fill('nina');
  await page.getByLabel('Full name').fill('Nina K.');
  await page.getByLabel('Password').fill('nina-password');
  await page.getByLabel('Access to Recordings').selectOption('rw');
  await page.getByLabel('Storage limit (GB, 0 = no limit)').fill('20');
  await page.getByRole('button', { name: 'Add member' }).click();
  await expect(notice(page)).toHaveText(/Member added/);
  await expect(page).toHaveURL(/#\/user\/u_[0-9a-f]{12}$/);
  await expect(page.getByLabel('User name')).toHaveValue('nina');
  await expect(page.getByLabel('User name')).toHaveAttribute('readonly', '');
  await expect(page.getByLabel('Access to Recordings')).toHaveValue('rw');

  await page.getByLabel('Access to Media').selectOption('ro');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(notice(page)).toHaveText(/Saved/);
  const users = await (await page.request.get(agent.url + '/api/users')).json();
  expect(users.find((u: { username: string }) => u.username === 'nina'))
    .toMatchObject({ fullName: 'Nina K.', quotaGB: 20, access: { Recordings: 'rw', Media: 'ro' } });

  await page.getByRole('button', { name: 'Delete member' }).click();
  await expect(page.getByRole('dialog')).toContainText('Delete nina? Their files stay in the shares.');
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect(notice(page)).toHaveText(/Member deleted/);
  await expect(page).toHaveURL(/#\/settings$/);
  await expect(members).not.toContainText('Nina K.');
});

test('my account: differing passwords are refused, a new name is saved', async ({ page, agent }) => {
  await signIn(page, agent, 'tomas');
  await page.goto(agent.url + '/#/account');
  await page.getByLabel('New password', { exact: true }).fill('first-choice');
  await page.getByLabel('Repeat the new password').fill('second-choice');
  const patches: string[] = [];
  page.on('request', (r) => { if (r.method() === 'PATCH') patches.push(r.postData() ?? ''); });
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('alert').first()).toHaveText('The two passwords differ');
  expect(patches).toEqual([]);

  await page.getByLabel('New password', { exact: true }).fill('');
  await page.getByLabel('Repeat the new password').fill('');
  await page.getByLabel('Full name').fill('Tomas Berg');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(notice(page)).toHaveText(/Saved/);
  expect(JSON.parse(patches[0])).toEqual({ fullName: 'Tomas Berg', email: 'tomas@pelrin.home' });
  await expect(page.locator('.who-name')).toHaveText('Tomas Berg');
});

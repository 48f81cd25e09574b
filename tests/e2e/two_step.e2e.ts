import { createHmac } from 'node:crypto';
import { DEMO_PASSWORD, expect, signIn, test } from './fixtures';

// The authenticator app of the test: RFC 6238 codes from the base32 key the page shows.
function base32(text: string): Buffer {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text.replace(/[\s=]/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

function code(key: Buffer, step: number): string {
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', key).update(msg).digest();
  const off = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

const stepNow = () => Math.floor(Date.now() / 30_000);

test('a member sets up two-step sign-in with the QR code and then signs in with a code', async ({ page, agent }) => {
  await signIn(page, agent, 'lena');
  await page.goto(agent.url + '/#/account');
  const card = page.locator('.two-step');
  await card.getByRole('button', { name: 'Set up two-step sign-in' }).click();

  const qr = card.getByRole('img', { name: 'QR code for your authenticator app' });
  await expect(qr.locator('svg')).toBeVisible();
  const box = await qr.boundingBox();
  expect(box?.width).toBeGreaterThan(100);
  const key = base32((await card.locator('.secret').textContent()) ?? '');
  expect(key.length).toBe(20);

  await card.getByLabel('Code from the app').fill('000000');
  await card.getByRole('button', { name: 'Turn on' }).click();
  await expect(page.locator('.notice')).toContainText('wrong code: enter the code your app shows now');
  const confirmed = stepNow();
  await card.getByLabel('Code from the app').fill(code(key, confirmed));
  await card.getByRole('button', { name: 'Turn on' }).click();
  const codes = card.getByRole('list', { name: 'Recovery codes' }).locator('li');
  await expect(codes).toHaveCount(10);
  await expect(codes.first()).toHaveText(/^[a-z2-7]{5}-[a-z2-7]{5}$/);
  const recovery = (await codes.first().textContent()) ?? '';
  await card.getByRole('button', { name: 'I have saved them' }).click();
  await expect(card).toContainText('On.');
  await expect(codes).toHaveCount(0);

  await page.locator('.topbar').getByRole('button', { name: 'Sign out' }).click();
  await page.getByLabel('User name').fill('lena');
  await page.getByLabel('Password').fill(DEMO_PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('heading', { name: 'Two-step sign-in' })).toBeVisible();
  // The code that turned it on is spent.
  await page.getByLabel('Code').fill(code(key, confirmed));
  await page.getByRole('button', { name: 'Continue' }).click();
  await expect(page.getByRole('alert')).toContainText('wrong code');
  // The next step's code is inside the allowed clock drift and not yet used.
  await page.getByLabel('Code').fill(code(key, confirmed + 1));
  await page.getByRole('button', { name: 'Continue' }).click();
  await expect(page.getByRole('heading', { name: 'My account', level: 1 })).toBeVisible();

  // A recovery code signs in once.
  await page.locator('.topbar').getByRole('button', { name: 'Sign out' }).click();
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  await page.getByLabel('Password').fill(DEMO_PASSWORD);
  await page.getByLabel('User name').fill('lena');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByLabel('Code').fill(recovery);
  await page.getByRole('button', { name: 'Continue' }).click();
  await expect(page.getByRole('heading', { name: 'My account', level: 1 })).toBeVisible();

  const history = page.locator('.signin-history li');
  await expect(history.first()).toContainText('signed in with a recovery code');
  await expect(page.locator('.signin-history')).toContainText('wrong code');
});

test('an admin turns off the second step of a member who lost the phone', async ({ page, agent }) => {
  // lena turns it on through the API, as the page above does.
  const lena = await page.context().request;
  await lena.post(agent.url + '/api/login', { headers: { 'X-Pelrin': '1' }, data: { username: 'lena', password: DEMO_PASSWORD } });
  const users = await (await lena.get(agent.url + '/api/session')).json();
  const id: string = users.user.id;
  const start = await (await lena.post(`${agent.url}/api/users/${id}/totp`, { headers: { 'X-Pelrin': '1' } })).json();
  const r = await lena.post(`${agent.url}/api/users/${id}/totp/confirm`,
    { headers: { 'X-Pelrin': '1' }, data: { code: code(base32(start.secret), stepNow()) } });
  expect(r.status()).toBe(200);
  await lena.post(agent.url + '/api/logout', { headers: { 'X-Pelrin': '1' } });

  await signIn(page, agent);
  await page.goto(`${agent.url}/#/user/${id}`);
  const card = page.locator('.two-step');
  await expect(card).toContainText('On');
  await card.getByRole('button', { name: 'Turn off two-step sign-in' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Turn off' }).click();
  await expect(card).toContainText('Off.');
  await expect(page.locator('.signin-history')).toContainText('signed in');

  const after = await page.request.post(agent.url + '/api/login',
    { headers: { 'X-Pelrin': '1' }, data: { username: 'lena', password: DEMO_PASSWORD } });
  expect((await after.json()).username).toBe('lena');
});

// The console over HTTPS in Chromium, with the certificate the NAS made
// itself trusted for this browser only (by its public key, as a household
// device would trust it after comparing the fingerprint).
import { createHash, X509Certificate } from 'node:crypto';
import { DEMO_PASSWORD, expect, freePort, test } from './fixtures';

test('sign-in over HTTPS shows the fingerprint, gets a Secure cookie and finds HTTPS in Settings', async ({ startAgent, playwright }) => {
  const launchOptions = test.info().project.use.launchOptions ?? {};
  const port = await freePort();
  const agent = await startAgent({ args: ['-tls-listen', `127.0.0.1:${port}`] });
  const pem = await (await fetch(agent.url + '/api/tls/certificate.pem')).text();
  const cert = new X509Certificate(pem);
  const spki = createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
  const fingerprint = cert.fingerprint256;

  // The configured Debian Chromium, trusting this one key.
  const browser = await playwright.chromium.launch({
    ...launchOptions,
    args: [...(launchOptions.args ?? []), `--ignore-certificate-errors-spki-list=${spki}`],
  });
  try {
    const page = await browser.newPage();
    const url = `https://127.0.0.1:${port}`;
    await page.goto(url + '/');
    await expect(page.getByTestId('signin-fingerprint')).toHaveText(fingerprint);
    await page.getByLabel('Password').fill(DEMO_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.getByRole('heading', { name: 'Overview', level: 1 })).toBeVisible();
    const cookies = await page.context().cookies();
    expect(cookies.find((c) => c.name === 'pelrin_session')?.secure).toBe(true);

    await page.goto(url + '/#/settings');
    const card = page.locator('.card', { has: page.getByRole('heading', { name: 'HTTPS' }) });
    await expect(card.getByTestId('tls-fingerprint')).toHaveText(fingerprint);
    await expect(card).toContainText('pelrin-sim.local');
    await card.getByLabel(/HTTPS only/).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Use HTTPS only' }).click();
    await expect(page.locator('.notice')).toHaveText(/HTTPS only is on/);
    await expect(card.getByLabel(/HTTPS only/)).toBeChecked();
    const plain = await fetch(agent.url + '/api/session', { redirect: 'manual' });
    expect(plain.status).toBe(308);
    expect(plain.headers.get('location')).toBe(`https://127.0.0.1:${port}/api/session`);
  } finally {
    await browser.close();
  }
});

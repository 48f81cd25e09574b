import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { expect, notice, signIn, test } from './fixtures';

test('alerts: a degraded mirror shows in the bell, the banner and the alerts page', async ({ page, startAgent }) => {
  const agent = await startAgent({ args: ['-scenario', 'degraded-raid'] });
  await signIn(page, agent);

  const banner = page.getByTestId('critical-banner');
  await expect(banner).toContainText('The disk array md1 is degraded [U_]');
  const bell = page.getByTestId('alert-bell');
  // degraded, rebuilding, and the demo household's failed backup
  await expect(bell).toHaveAttribute('aria-label', 'Alerts: 3 open');

  // The charts draw from the agent's history; hovering shows the values.
  const charts = page.getByTestId('history-charts');
  await expect(charts.locator('svg.time-chart-plot')).toHaveCount(4);
  const cpu = charts.getByRole('group', { name: 'CPU load' });
  const legend = cpu.getByTestId('chart-legend');
  await expect(legend).toContainText(/\d\d:\d\d:\d\d\s*CPU \d+%/);
  const cursor = cpu.locator('.cursor');
  await cpu.locator('svg').hover();
  await expect(cursor).toHaveCount(1);
  await page.mouse.move(0, 0);
  await expect(cursor).toHaveCount(0);
  // Keyboard focus shows the values at a point too; Escape leaves the newest values.
  await cpu.focus();
  await expect(cursor).toHaveCount(1);
  await page.keyboard.press('Home');
  await expect(legend).toContainText(/CPU \d+%/);
  await page.keyboard.press('Escape');
  await expect(cursor).toHaveCount(0);
  await expect(charts.getByRole('group', { name: 'Network receive and send rates' }).getByTestId('chart-legend'))
    .toContainText(/In .+\/s\s*Out .+\/s/);
  await page.screenshot({ path: join(__dirname, 'screenshots', 'overview-alerts.png'), fullPage: true });

  await bell.click();
  await expect(page).toHaveURL(/#\/alerts$/);
  const rows = page.getByTestId('alert-row');
  await expect(rows).toHaveCount(3);
  const critical = rows.filter({ hasText: 'md1 is degraded' });
  await expect(critical.locator('.badge')).toHaveText('critical');
  await critical.getByRole('button', { name: 'Acknowledge' }).click();
  await expect(notice(page)).toHaveText(/Acknowledged/);
  await expect(critical).toContainText('acknowledged by admin');
  await expect(critical.getByRole('button', { name: 'Acknowledge' })).toHaveCount(0);
});

test('alerts: a member is told the storage needs an admin, and sees no details', async ({ page, startAgent }) => {
  const agent = await startAgent({ args: ['-scenario', 'low-space'] });
  await signIn(page, agent, 'lena');
  await expect(page.getByTestId('storage-attention')).toHaveText(
    'The storage of this NAS needs attention. Ask an admin to have a look.');
  await expect(page.getByTestId('alert-bell')).toHaveCount(0);
  await expect(page.getByTestId('critical-banner')).toHaveCount(0);
  await page.goto(agent.url + '/#/alerts');
  await expect(page.getByRole('heading', { name: 'Overview', level: 1 })).toBeVisible();
});

test('alerts: a webhook set in Settings gets the test message, its token kept back', async ({ page, agent }) => {
  const got: { auth: string; body: string }[] = [];
  const receiver = createServer((req: IncomingMessage, res) => {
    let body = '';
    req.on('data', (d) => { body += String(d); });
    req.on('end', () => {
      got.push({ auth: String(req.headers.authorization ?? ''), body });
      res.writeHead(204).end();
    });
  });
  await new Promise<void>((ok) => receiver.listen(0, '127.0.0.1', ok));
  try {
    const port = (receiver.address() as AddressInfo).port;
    await signIn(page, agent);
    await page.goto(agent.url + '/#/settings');
    await page.getByLabel('URL').fill(`http://127.0.0.1:${port}/topic-s3cret`);
    await page.getByLabel('Token (optional)').fill('tk-e2e-123');
    await page.getByRole('button', { name: 'Add webhook' }).click();
    await expect(notice(page)).toHaveText(/Webhook added/);
    const hooks = page.getByTestId('webhooks');
    await expect(hooks).toContainText(`http://127.0.0.1:${port}/…`);
    await expect(hooks).not.toContainText('s3cret');
    await hooks.getByRole('button', { name: 'Send test' }).click();
    await expect(notice(page)).toHaveText(/Test message sent/);
    expect(got.at(-1)?.auth).toBe('Bearer tk-e2e-123');
    expect(JSON.parse(got.at(-1)?.body ?? '{}').event).toBe('test');
    await expect(hooks).toContainText('last delivery worked');
  } finally {
    receiver.close();
  }
});

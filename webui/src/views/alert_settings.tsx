import { useCallback, useEffect, useState } from 'preact/hooks';
import { useConsole } from '../context';
import { addWebhook, type AlertSettings, deleteMetricsToken, deleteWebhook, getAlertSettings, newMetricsToken,
  testWebhook } from '../monitor';
import { Icon } from '../ui/icons';
import { Badge, Card, Field, Loading } from '../ui/kit';

/** Webhooks for alerts and the bearer token of GET /api/metrics. */
export function AlertSettingsCards() {
  const { fail, notify, confirm } = useConsole();
  const [s, setS] = useState<AlertSettings | null>(null);
  const [url, setUrl] = useState('');
  const [token, setToken] = useState('');
  const [format, setFormat] = useState<'json' | 'text'>('json');
  const [shownToken, setShownToken] = useState('');
  const [busy, setBusy] = useState('');

  const load = useCallback(async () => setS(await getAlertSettings()), []);
  useEffect(() => { load().catch(fail); }, [load, fail]);

  const run = async (what: string, fn: () => Promise<void>) => {
    setBusy(what);
    try {
      await fn();
    } catch (e) {
      fail(e);
    } finally {
      setBusy('');
    }
  };

  const add = (e: Event) => {
    e.preventDefault();
    void run('add', async () => {
      await addWebhook({ url, token, format });
      setUrl('');
      setToken('');
      notify('Webhook added');
      await load();
    });
  };

  return (
    <div class="grid two">
      <Card title="Alert webhooks">
        {!s ? <Loading /> : (
          <ul class="list" data-testid="webhooks">
            {s.webhooks.length === 0 && <li class="muted">No webhooks yet: alerts show only in the console.</li>}
            {s.webhooks.map((w) => (
              <li key={w.id}>
                <span class="grow">
                  <span class="title mono">{w.url}</span>
                  <span class="muted small">
                    {w.format === 'json' ? 'JSON' : 'Plain text'}{w.tokenSet ? ' · with token' : ''}
                    {w.lastOkAt && !w.lastError && ' · last delivery worked'}
                  </span>
                  {w.lastError && <span class="error-text small">Last error: {w.lastError}</span>}
                </span>
                {w.lastError ? <Badge tone="bad">Failing</Badge> : null}
                <button class="ghost" disabled={busy !== ''} onClick={() => void run('test', async () => {
                  const r = await testWebhook(w.id);
                  notify(r.ok ? 'Test message sent' : `Test failed: ${r.error ?? ''}`, !r.ok);
                  await load();
                })}>Send test</button>
                <button class="ghost" aria-label="Remove webhook" disabled={busy !== ''} onClick={() => void run('del', async () => {
                  if (!(await confirm({ text: `Remove the webhook ${w.url}?`, okLabel: 'Remove', danger: true }))) return;
                  setS(await deleteWebhook(w.id));
                })}><Icon name="trash" /></button>
              </li>
            ))}
          </ul>
        )}
        <form class="stack" onSubmit={add}>
          <Field label="URL" hint="An https:// address of a chat or push service (ntfy-style topics work as they are).">
            <input type="url" required value={url} onInput={(e) => setUrl(e.currentTarget.value)}
              placeholder="https://ntfy.example.org/my-nas" autoComplete="off" />
          </Field>
          <Field label="Token (optional)" hint="Sent as Authorization: Bearer. Stored on the NAS, never shown again.">
            <input type="password" value={token} onInput={(e) => setToken(e.currentTarget.value)} autoComplete="off" />
          </Field>
          <Field label="Body">
            <select value={format} onChange={(e) => setFormat(e.currentTarget.value as 'json' | 'text')}>
              <option value="json">JSON</option>
              <option value="text">Plain text</option>
            </select>
          </Field>
          <button class="primary" type="submit" disabled={busy !== ''}><Icon name="plus" /> Add webhook</button>
        </form>
      </Card>
      <Card title="Metrics">
        <p class="muted">Prometheus can read <span class="mono">/api/metrics</span> with a bearer token.</p>
        {shownToken && (
          <Field label="New token" hint="Copy it now: the NAS keeps only a fingerprint and cannot show it again.">
            <input class="mono" readOnly value={shownToken} onFocus={(e) => e.currentTarget.select()} />
          </Field>
        )}
        {s && (
          <div class="row-actions">
            <button class="primary" disabled={busy !== ''} onClick={() => void run('token', async () => {
              setShownToken((await newMetricsToken()).token);
              await load();
            })}>{s.metricsToken ? 'Replace token' : 'Create token'}</button>
            {s.metricsToken && (
              <button class="ghost" disabled={busy !== ''} onClick={() => void run('revoke', async () => {
                setS(await deleteMetricsToken());
                setShownToken('');
              })}>Revoke token</button>
            )}
          </div>
        )}
      </Card>
    </div>
  );
}

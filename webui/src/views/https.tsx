import { useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { useLoad } from '../load';
import type { TlsSettings } from '../types';
import { Icon } from '../ui/icons';
import { Badge, Card, LoadState } from '../ui/kit';

const day = (t: string) => new Date(t).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });

/** Reads a chosen PEM file as text. */
const fileText = (input: HTMLInputElement | null) => input?.files?.[0]?.text() ?? Promise.resolve('');

/** Settings › HTTPS (admins): the certificate the NAS shows, an own pair, and HTTPS only. */
export function HttpsCard() {
  const { notify, fail, confirm } = useConsole();
  const tls = useLoad(api.getTlsSettings);
  const [busy, setBusy] = useState(false);
  const [certInput, setCertInput] = useState<HTMLInputElement | null>(null);
  const [keyInput, setKeyInput] = useState<HTMLInputElement | null>(null);

  const act = async (work: () => Promise<TlsSettings>, done: string) => {
    setBusy(true);
    try {
      tls.set(await work());
      notify(done);
    } catch (e) {
      fail(e);
    }
    setBusy(false);
  };

  if (!tls.data) {
    return <Card title="HTTPS"><LoadState failed={tls.error !== ''} text="The HTTPS settings could not be read." onRetry={() => void tls.reload()} /></Card>;
  }
  const t = tls.data;
  const names = [...(t.dnsNames ?? []), ...(t.ipAddresses ?? [])];

  const toggle = async (on: boolean) => {
    if (on && !(await confirm({
      text: `Answer plain HTTP only with a redirect to HTTPS on port ${t.port}? Browsers that do not trust the certificate will warn first.`,
      okLabel: 'Use HTTPS only',
    }))) return;
    await act(() => api.setHttpsOnly(on), on ? 'HTTPS only is on' : 'HTTPS only is off');
  };

  const upload = async (e: Event) => {
    e.preventDefault();
    const [certificate, key] = await Promise.all([fileText(certInput), fileText(keyInput)]);
    await act(() => api.uploadTlsPair(certificate, key), 'Certificate installed');
  };

  return (
    <Card title="HTTPS" action={<Badge tone={t.custom ? 'info' : 'idle'}>{t.custom ? 'Own certificate' : 'Made by this NAS'}</Badge>}>
      <dl class="facts">
        <div><dt>Port</dt><dd>{t.port}</dd></div>
        <div><dt>Issued to</dt><dd>{t.subject}</dd></div>
        <div><dt>Valid until</dt><dd>{day(t.notAfter)}</dd></div>
        <div><dt>Key</dt><dd>{t.keyKind}</dd></div>
        <div class="stacked"><dt>Names</dt><dd class="mono break">{names.join(', ')}</dd></div>
        <div class="stacked"><dt>Fingerprint (SHA-256)</dt><dd class="mono break" data-testid="tls-fingerprint">{t.fingerprint}</dd></div>
      </dl>
      <div class="row-actions">
        <a class="button-link ghost" href={api.TLS_CERTIFICATE_URL} download="pelrin.crt">
          <Icon name="download" /> Download certificate
        </a>
        {t.custom && (
          <button class="ghost" disabled={busy} onClick={() => void act(api.useOwnCertificate, 'Using the certificate made by this NAS')}>
            Use the NAS's own certificate
          </button>
        )}
      </div>
      <label class="check https-only">
        <input type="checkbox" checked={t.httpsOnly} disabled={busy}
          onChange={(e) => void toggle((e.target as HTMLInputElement).checked)} />
        <span>HTTPS only: plain HTTP redirects here</span>
      </label>
      <form class="stack own-pair" onSubmit={(e) => void upload(e)}>
        <h3>Use your own certificate</h3>
        <label class="field">
          <span class="field-label">Certificate (PEM, with its chain)</span>
          <input type="file" accept=".pem,.crt,.cer" ref={setCertInput} required />
        </label>
        <label class="field">
          <span class="field-label">Private key (PEM, not encrypted)</span>
          <input type="file" accept=".pem,.key" ref={setKeyInput} required />
        </label>
        <div class="form-actions">
          <button class="ghost" type="submit" disabled={busy}><Icon name="upload" /> Install certificate</button>
        </div>
      </form>
    </Card>
  );
}

import { useState } from 'preact/hooks';
import * as api from '../api';
import { bytes, diskStatus, percent } from '../format';
import { useLoad } from '../load';
import { Icon } from '../ui/icons';
import { Badge, Card, Empty, LoadState, Meter, PageHead } from '../ui/kit';

export function Storage() {
  const { data: sys, error, reload } = useLoad(api.getSystem);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    setBusy(true);
    await reload();
    setBusy(false);
  };

  const vol = sys?.volume;
  const used = vol ? vol.totalBytes - vol.freeBytes : 0;
  const pct = vol ? percent(used, vol.totalBytes) : 0;

  return (
    <div class="view storage">
      <PageHead title="Storage" sub="Pools and drives">
        <button class="ghost" onClick={() => void load()} disabled={busy}>
          <Icon name="refresh" /> Refresh
        </button>
      </PageHead>
      {!sys ? <LoadState failed={error !== ''} text="The storage could not be read." onRetry={() => void load()} /> : (
        <>
          <div class="grid two">
            <Card title="Data volume">
              <div class="big-number">{bytes(used)}<span class="of"> of {bytes(vol?.totalBytes)}</span></div>
              <Meter value={pct} label="Space used" tone={pct >= 90 ? 'bad' : pct >= 75 ? 'warn' : undefined} />
              <dl class="facts">
                <div><dt>Free</dt><dd>{bytes(vol?.freeBytes)}</dd></div>
                <div><dt>Used</dt><dd>{Math.round(pct)}%</dd></div>
                <div><dt>Mounted at</dt><dd class="mono">{vol?.mount}</dd></div>
                <div><dt>Access</dt><dd>{vol?.readOnly ? <Badge tone="warn">Read only</Badge> : 'Read & write'}</dd></div>
              </dl>
            </Card>
            <Card title="RAID arrays">
              {sys.raid.length === 0 ? <Empty>No RAID arrays found.</Empty> : (
                <ul class="list">
                  {sys.raid.map((a) => (
                    <li key={a.name}>
                      <span class="grow">
                        <span class="title">{a.name} <span class="muted">· {a.level === 'raid1' ? 'RAID 1' : a.level}</span></span>
                        <span class="muted mono small">{a.members} {a.state}</span>
                      </span>
                      {a.activity && <Badge tone="info">{a.activity}</Badge>}
                      <Badge tone={a.clean ? 'ok' : 'bad'}>{a.clean ? 'Clean' : 'Degraded'}</Badge>
                    </li>
                  ))}
                </ul>
              )}
            </Card>
          </div>
          <h2 class="section-title">Drives</h2>
          {(sys.disks ?? []).length === 0 && <Empty>No drives found.</Empty>}
          <div class="grid two">
            {(sys.disks ?? []).map((d) => {
              const st = diskStatus(d);
              return (
                <Card key={d.dev} class="disk" title={<><Icon name="storage" /> {d.model || d.dev}</>}
                  action={<Badge tone={st.healthy ? (st.label === 'OK' ? 'ok' : 'idle') : 'bad'}>{st.label}</Badge>}>
                  <dl class="facts">
                    <div><dt>Device</dt><dd class="mono">{d.dev}</dd></div>
                    <div><dt>Capacity</dt><dd>{bytes(d.sizeBytes)}</dd></div>
                    <div><dt>Temperature</dt><dd>{d.smartUnavailable && !d.tempC ? '–' : `${d.tempC} °C`}</dd></div>
                    <div><dt>Power-on hours</dt><dd>{d.powerOnHours.toLocaleString('en-GB')}</dd></div>
                    <div><dt>Serial number</dt><dd class="mono">{d.serial || '–'}</dd></div>
                    <div><dt>SMART status</dt><dd>{d.smartUnavailable ? 'No SMART data'
                      : d.passed ? 'Passed' : 'Failed'}</dd></div>
                    {(d.reallocated > 0 || d.pending > 0) && (
                      <div><dt>Sectors</dt><dd>{d.reallocated} reallocated, {d.pending} pending</dd></div>
                    )}
                  </dl>
                  {d.error && <p class="form-error">{d.error}</p>}
                  {d.evidence && (
                    <details class="evidence">
                      <summary>Evidence</summary>
                      <pre>{d.evidence}</pre>
                    </details>
                  )}
                </Card>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}

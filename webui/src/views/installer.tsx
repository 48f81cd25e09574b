import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { backupLabel, blockerCount, gateOpen, gateTitle, STAGES, stepperMarks } from '../gate';
import { bytes } from '../format';
import type { CheckResult, InstallerState, Step } from '../types';
import { Icon } from '../ui/icons';
import { errorText } from '../api';
import { Badge, type BadgeTone, Card, LoadState, PageHead, Progress } from '../ui/kit';

const RESULT_BADGE: Record<CheckResult['status'], [BadgeTone, string]> = {
  pass: ['ok', 'Pass'],
  fail: ['bad', 'Fail'],
  warn: ['warn', 'Warning'],
  pending: ['idle', 'Pending'],
};

const STEP_BADGE: Record<string, [BadgeTone, string]> = {
  ok: ['ok', 'OK'],
  failed: ['bad', 'Failed'],
  running: ['info', 'Running'],
  planned: ['idle', 'Planned'],
};

function Steps({ steps, label }: { steps: Step[]; label: string }) {
  return (
    <ol class="steps" aria-label={label}>
      {steps.map((s) => {
        const [tone, text] = STEP_BADGE[s.status] ?? ['idle', 'Not run'];
        return (
          <li key={s.id}>
            <div class="step-head">
              <span class="grow">
                <span class="title">{s.title}</span>
                <span class="muted small">{s.detail}{s.target && <> · <span class="mono">{s.target}</span></>}</span>
              </span>
              <Badge tone={tone}>{text}</Badge>
            </div>
            {s.evidence && (
              <details class="evidence">
                <summary>Evidence</summary>
                <pre>{s.evidence}</pre>
              </details>
            )}
          </li>
        );
      })}
    </ol>
  );
}

function Result({ r, backupButton }: { r: CheckResult; backupButton?: ComponentChildren }) {
  const [tone, text] = RESULT_BADGE[r.status] ?? ['idle', r.status];
  return (
    <li class={'result ' + r.status} data-check={r.id}>
      <div class="step-head">
        <span class="grow">
          <span class="title">{r.title}</span>
          <span class="summary">{r.summary}</span>
          <span class="muted small mono">{r.source}</span>
        </span>
        <Badge tone={tone}>{text}</Badge>
      </div>
      {r.fix && r.status !== 'pass' && <p class="fix"><Icon name="info" size={16} /> {r.fix}</p>}
      {r.action === 'backup' && backupButton}
      {r.evidence && (
        <details class="evidence">
          <summary>Evidence</summary>
          <pre>{r.evidence}</pre>
        </details>
      )}
    </li>
  );
}

export function Installer() {
  const { fail, clearError } = useConsole();
  const [st, setSt] = useState<InstallerState | null>(null);
  const [phrase, setPhrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [loadError, setLoadError] = useState('');
  // The box shows what was clicked until the agent's answer replaces it.
  const [ackShown, setAckShown] = useState<boolean | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const wasRunning = useRef(false);

  // While a job runs the state is asked for again 700 ms after each answer.
  const show = (s: InstallerState) => {
    setSt(s);
    clearTimeout(timer.current);
    if (s.job?.running) {
      timer.current = setTimeout(() => {
        api.getInstaller().then(show, (e) => {
          fail(e);
          // keep following the job: the agent may only have been slow
          show(s);
        });
      }, 700);
    }
    // A job that ends with an error shows it in its own box, so it is not repeated as a notice.
    wasRunning.current = s.job?.running === true;
  };

  const load = () => {
    setLoadError('');
    api.getInstaller().then(show, (e) => {
      setLoadError(errorText(e));
      fail(e);
    });
  };

  useEffect(() => {
    load();
    return () => clearTimeout(timer.current);
  }, []);

  const post = async (call: () => Promise<InstallerState>) => {
    setBusy(true);
    try {
      show(await call());
      setLoadError('');
      // An error notice of an earlier attempt (a mistyped phrase) is stale now.
      clearError();
    } catch (e) {
      setLoadError(errorText(e));
      fail(e);
    }
    setBusy(false);
  };

  if (!st) {
    return (
      <div class="view installer">
        <PageHead title="Install & safety">
          <button class="ghost" disabled={busy} onClick={() => void post(api.installerChecks)}>
            <Icon name="refresh" /> Re-run
          </button>
        </PageHead>
        <LoadState failed={loadError !== ''} text="The installer could not be read." onRetry={load} />
      </div>
    );
  }

  const r = st.report;
  const results = r.results ?? [];
  const blockers = results.filter((x) => x.kind === 'blocker');
  const warnings = results.filter((x) => x.kind === 'warning');
  const openWarnings = warnings.filter((x) => x.status === 'warn');
  const count = blockerCount(st);
  const marks = stepperMarks(st);
  const running = st.job?.running === true;
  const open = gateOpen(st);
  const title = gateTitle(st);

  const backupButton = st.stage === 'preflight' && (
    <button class="primary" disabled={running || busy} onClick={() => void post(api.installerBackup)}>
      <Icon name="download" /> {backupLabel(st)}
    </button>
  );

  const subline = st.stage === 'practice' ? 'The practice run passed. Type the confirm phrase below to install.'
    : st.stage === 'install' ? (running ? 'Installing.' : 'The install stopped before it finished.')
      : st.stage === 'verify' ? 'Every step was written, but the final check found a problem.'
        : st.stage === 'done' ? 'Pelrin OS is installed beside the stock firmware.'
          : open ? 'Every blocker is clear. The practice run shows what the install will do, without writing.'
            : 'Clear every blocker and acknowledge the warnings to unlock the practice run.';

  return (
    <div class="view installer">
      <PageHead title="Install & safety"
        sub={r.board ? `${r.board.displayName}${r.releaseVersion ? ` · release ${r.releaseVersion}` : ''}` : 'No supported board found'}>
        <button class="ghost" disabled={busy} onClick={() => void post(api.installerChecks)}>
          <Icon name="refresh" /> Re-run
        </button>
      </PageHead>

      <ol class="stepper" aria-label="Install steps">
        {STAGES.map((s, i) => (
          <li key={s} class={marks[i]} aria-current={marks[i] === 'current' ? 'step' : undefined}>
            <span class="dot" aria-hidden="true">{marks[i] === 'done' ? <Icon name="check" size={14} /> : i + 1}</span>
            <span>{s}</span>
            <span class="sr-only">{marks[i] === 'done' ? ' (done)' : marks[i] === 'current' ? ' (current)' : ' (next)'}</span>
          </li>
        ))}
      </ol>

      {!r.hardwareReady && (
        <p class="banner warn">This board has not passed hardware validation yet, so this build will refuse to write.</p>
      )}

      <section class={'gate card ' + (title === 'Install locked' ? 'locked' : 'open')} aria-live="polite">
        <div class="gate-title">
          <Icon name={title === 'Install locked' ? 'shield' : 'check'} size={22} />
          <h2>{title}</h2>
        </div>
        <p class="muted">{subline}</p>
        <p class="gate-counts">
          <span><strong>{count.clear}</strong> of {count.all} blockers clear</span>
          <span>
            <strong>{openWarnings.length}</strong> {openWarnings.length === 1 ? 'warning' : 'warnings'} open
            {openWarnings.length > 0 && `: ${openWarnings.map((w) => w.title).join(', ')}`}
          </span>
          {r.minFreeBytes > 0 && <span>Needs {bytes(r.minFreeBytes)} free</span>}
        </p>
      </section>

      {st.job && (running || st.job.error) && (
        <section class={'card job-box' + (st.job.error ? ' failed' : '') + (running ? ' running' : '')} aria-live="polite">
          {running && <p class="keep-power"><Icon name="alert" /> Keep the power on. Do not close this page.</p>}
          <p class="title">{st.job.message}</p>
          <Progress value={st.job.progress} label="Progress" />
          {st.job.error && <p class="form-error" role="alert">{st.job.error}</p>}
        </section>
      )}

      {st.stage === 'done' && (
        <section class="card done-box">
          <Icon name="check" size={28} />
          <h2>Installed and verified</h2>
        </section>
      )}

      <div class="grid two wide-left">
        <div class="stack">
          <Card title="Blockers" action={<span class="muted small">{count.clear} of {count.all} clear</span>}>
            <ul class="results">
              {blockers.map((x) => <Result key={x.id} r={x} backupButton={backupButton} />)}
            </ul>
          </Card>
          <Card title="Warnings">
            <ul class="results">
              {warnings.map((x) => <Result key={x.id} r={x} />)}
            </ul>
            {(openWarnings.length > 0 || st.ackWarnings) && (
              <label class="check ack">
                <input type="checkbox" checked={ackShown ?? st.ackWarnings} disabled={busy}
                  onChange={(e) => {
                    const v = (e.target as HTMLInputElement).checked;
                    setAckShown(v);
                    void post(() => api.installerAck(v)).finally(() => setAckShown(null));
                  }} />
                <span>I understand these warnings and want to continue.</span>
              </label>
            )}
          </Card>
        </div>
        <div class="stack">
          <Card title="Boot flash backup">
            {st.backup ? (
              <>
                <p>{st.backup.ok ? <Badge tone="ok">Verified</Badge> : <Badge tone="bad">Did not verify</Badge>}{' '}
                  <span class="muted small mono break">{st.backup.dir}</span></p>
                <ul class="list compact">
                  {(st.backup.parts ?? []).map((p) => (
                    <li key={p.dev + p.name}>
                      <span class="grow mono small">{p.dev} {p.name}</span>
                      <span class="muted small">{bytes(p.bytes)}</span>
                      <Badge tone={p.ok ? 'ok' : 'bad'}>{p.ok ? 'OK' : p.error || 'Failed'}</Badge>
                    </li>
                  ))}
                </ul>
              </>
            ) : <p class="muted">Every flash partition is read twice, saved and read back before anything is written.</p>}
          </Card>
          <Card title="Practice run">
            <p class="muted">Rehearses every install step against this box.</p>
            <div class="row-actions">
              <button class="primary" disabled={!open || running || busy} onClick={() => void post(api.installerPractice)}>
                {st.plan ? 'Run the practice again' : 'Start practice run'}
              </button>
            </div>
            {st.plan && st.plan.length > 0 && (
              <>
                <p class={st.practiceOk ? 'ok-text' : 'bad-text'}>
                  {st.practiceOk ? 'Exactly what the install will do. Nothing was written.' : 'The practice run failed. Nothing was written.'}
                </p>
                <Steps steps={st.plan} label="Practice run steps" />
              </>
            )}
          </Card>
          <Card title="Install">
            {!st.confirmPhrase && (st.installSteps ?? []).length === 0 && (
              <p class="muted">{r.board
                ? 'The install opens once every blocker is clear and the practice run has passed.'
                : 'No supported board was found, so Pelrin OS cannot be installed on this box.'}</p>
            )}
            {st.confirmPhrase && (
              <form class="stack" onSubmit={(e) => { e.preventDefault(); void post(() => api.installerInstall(phrase)); }}>
                <label class="field">
                  <span class="field-label">Type <code class="phrase">{st.confirmPhrase}</code> to confirm</span>
                  <input value={phrase} autocomplete="off" spellcheck={false} class="mono"
                    disabled={st.stage !== 'practice' || running}
                    onInput={(e) => setPhrase((e.target as HTMLInputElement).value)} />
                </label>
                <div class="row-actions">
                  <button class="danger" type="submit" disabled={st.stage !== 'practice' || running || busy}>Install</button>
                  {st.stage === 'preflight' && <span class="muted small">The practice run must pass first.</span>}
                </div>
              </form>
            )}
            {st.installSteps && st.installSteps.length > 0 && <Steps steps={st.installSteps} label="Install steps" />}
            {st.verify && st.verify.length > 0 && (
              <>
                <h3>Final check</h3>
                <Steps steps={st.verify} label="Final check" />
              </>
            )}
          </Card>
          <Card title="If something goes wrong" class="recovery">
            <ul class="plain">
              <li>{st.recovery.stockFallback}</li>
              <li>{st.recovery.usb}</li>
              <li>{st.recovery.serial}</li>
            </ul>
          </Card>
        </div>
      </div>
    </div>
  );
}

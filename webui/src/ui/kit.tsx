import type { ComponentChildren } from 'preact';

export function Card({ title, action, children, class: cls, id }: {
  title?: ComponentChildren; action?: ComponentChildren; children?: ComponentChildren; class?: string; id?: string;
}) {
  return (
    <section class={'card' + (cls ? ' ' + cls : '')} id={id}>
      {(title || action) && (
        <header class="card-head">
          {title && <h2>{title}</h2>}
          {action && <div class="card-action">{action}</div>}
        </header>
      )}
      {children}
    </section>
  );
}

export function PageHead({ title, sub, children }: { title: string; sub?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <header class="page-head">
      <div>
        <h1>{title}</h1>
        {sub && <p class="sub">{sub}</p>}
      </div>
      {children && <div class="page-actions">{children}</div>}
    </header>
  );
}

/** A horizontal bar for a share of a whole, 0 to 100. */
export function Meter({ value, label, tone }: { value: number; label: string; tone?: 'warn' | 'bad' }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <div class={'meter' + (tone ? ' ' + tone : '')} role="meter" aria-label={label} aria-valuemin={0}
      aria-valuemax={100} aria-valuenow={Math.round(v)}>
      <span style={{ width: v + '%' }} />
    </div>
  );
}

export function Progress({ value, label }: { value: number; label: string }) {
  const v = Math.max(0, Math.min(1, value));
  return (
    <div class="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100}
      aria-valuenow={Math.round(v * 100)}>
      <span style={{ width: v * 100 + '%' }} />
    </div>
  );
}

export type BadgeTone = 'ok' | 'warn' | 'bad' | 'idle' | 'info';

export function Badge({ tone, children }: { tone: BadgeTone; children: ComponentChildren }) {
  return <span class={'badge ' + tone}>{children}</span>;
}

/** A small line chart of the last values, newest on the right. */
export function Spark({ values, max, label, second }: {
  values: number[]; max?: number; label: string; second?: number[];
}) {
  const w = 120;
  const h = 32;
  const all = second ? values.concat(second) : values;
  const top = Math.max(max ?? 0, ...all, 1e-9);
  const n = Math.max(values.length, 2);
  const line = (vs: number[]) => vs.map((v, i) => `${((i + (n - vs.length)) / (n - 1)) * w},${h - (v / top) * (h - 2) - 1}`)
    .join(' ');
  const pts = line(values);
  return (
    <svg class="spark" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" role="img" aria-label={label}>
      {values.length > 1 && <polygon class="area" points={`${pts} ${w},${h} ${((n - values.length) / (n - 1)) * w},${h}`} />}
      {values.length > 1 && <polyline class="line" points={pts} />}
      {second && second.length > 1 && <polyline class="line two" points={line(second)} />}
    </svg>
  );
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

export function Avatar({ text, tone }: { text: string; tone?: string }) {
  return <span class={'avatar tone-' + (tone ?? 'sky')} aria-hidden="true">{text}</span>;
}

export function Field({ label, hint, children }: { label: string; hint?: ComponentChildren; children: ComponentChildren }) {
  // The hint sits outside the label, so the control's name is the label alone.
  return (
    <div class="field">
      <label class="field">
        <span class="field-label">{label}</span>
        {children}
      </label>
      {hint && <span class="field-hint">{hint}</span>}
    </div>
  );
}

export function Loading() {
  return <p class="loading" aria-live="polite">Loading…</p>;
}

/** Brings a panel that opened below the list into view where the layout stacks (narrow screens). */
export function revealWhenStacked(el: HTMLElement | null) {
  if (el && typeof matchMedia === 'function' && matchMedia('(max-width: 1100px)').matches) {
    el.scrollIntoView?.({ block: 'start', behavior: 'smooth' });
  }
}

/**
 * What a view shows before its data is there: "Loading…" while it is asked
 * for, or what could not be read with a way to ask again. The agent's reason
 * is the error notice's, so it is not said twice.
 */
export function LoadState({ failed, text, onRetry }: { failed: boolean; text: string; onRetry: () => void }) {
  if (!failed) return <Loading />;
  return (
    <div class="banner bad load-error">
      <span class="load-text">{text}</span>
      <button class="ghost" type="button" onClick={onRetry}>Try again</button>
    </div>
  );
}

/** Marks values that stopped updating because the NAS could not be asked. */
export function StaleMark({ error, since }: { error: string; since: number | null }) {
  if (!error) return null;
  const at = since === null ? '' : new Date(since).toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit' });
  return (
    <p class="banner warn stale-mark" role="status">
      {error}{at && ` Showing values from ${at}.`}
    </p>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import type { AskOptions, ConfirmOptions } from '../context';

export type DialogRequest =
  | ({ kind: 'ask'; resolve: (v: string | null) => void } & AskOptions)
  | ({ kind: 'confirm'; resolve: (v: boolean) => void } & ConfirmOptions);

/** A modal question: Escape or Cancel declines, Enter accepts; focus stays inside and returns afterwards. */
export function Dialog({ req, onClose }: { req: DialogRequest; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [value, setValue] = useState(req.kind === 'ask' ? req.value ?? '' : '');

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>('input, button.primary, button');
    first?.focus();
    if (first instanceof HTMLInputElement) first.select();
    return () => before?.focus?.();
  }, []);

  const finish = (ok: boolean) => {
    if (req.kind === 'ask') req.resolve(ok ? value : null);
    else req.resolve(ok);
    onClose();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      finish(false);
    } else if (e.key === 'Tab' && box.current) {
      const items = Array.from(box.current.querySelectorAll<HTMLElement>('input, button'));
      const i = items.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && i <= 0) {
        e.preventDefault();
        items[items.length - 1]?.focus();
      } else if (!e.shiftKey && i === items.length - 1) {
        e.preventDefault();
        items[0]?.focus();
      }
    }
  };

  const title = req.kind === 'ask' ? req.title : req.text;
  return (
    <div class="scrim" onMouseDown={(e) => e.target === e.currentTarget && finish(false)}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="dialog-title" ref={box} onKeyDown={onKey}>
        <form onSubmit={(e) => { e.preventDefault(); finish(true); }}>
          <p id="dialog-title" class={req.kind === 'ask' ? 'dialog-title' : 'dialog-text'}>{title}</p>
          {req.kind === 'ask' && (
            <label class="field">
              <span class="field-label">{req.label}</span>
              <input value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
            </label>
          )}
          <div class="dialog-actions">
            <button type="button" class="ghost" onClick={() => finish(false)}>Cancel</button>
            <button type="submit" class={req.kind === 'confirm' && req.danger ? 'danger' : 'primary'}>
              {req.kind === 'ask' ? req.okLabel ?? 'OK' : req.okLabel}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

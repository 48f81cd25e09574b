import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import type { SignInEntry } from '../types';
import { Card, Empty, Loading } from '../ui/kit';

/** The last sign-ins and failed attempts of one user, newest first. */
export function SignInHistory({ id }: { id: string }) {
  const { fail } = useConsole();
  const [rows, setRows] = useState<SignInEntry[] | null>(null);
  useEffect(() => {
    api.signInHistory(id).then(setRows, fail);
  }, [id, fail]);
  return (
    <Card title="Sign-in history" class="signin-history">
      {rows === null ? <Loading /> : rows.length === 0 ? <Empty>No sign-ins yet.</Empty> : (
        <ul class="list compact">
          {rows.map((r, i) => (
            <li key={i}>
              <span class={'grow' + (r.result.startsWith('signed in') ? '' : ' bad-text')}>{r.result}</span>
              <span class="muted">{r.address}</span>
              <time class="muted" dateTime={r.time}>{new Date(r.time).toLocaleString()}</time>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

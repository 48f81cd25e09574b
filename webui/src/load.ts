import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './api';
import { useConsole } from './context';

export interface Loaded<T> {
  data: T | null;
  /** Why the last load failed; empty when it did not. */
  error: string;
  reload: () => Promise<void>;
  set: (v: T) => void;
}

/**
 * Loads once when the view opens and again on reload(). A failure ends in
 * the error notice, keeps what was loaded before and sets `error`, so the
 * view can offer a retry in place.
 */
export function useLoad<T>(fetch: () => Promise<T>, enabled = true): Loaded<T> {
  const { fail } = useConsole();
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState('');
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const reload = useCallback(async () => {
    setError('');
    try {
      setData(await fetchRef.current());
    } catch (e) {
      setError(errorText(e));
      fail(e);
    }
  }, [fail]);
  useEffect(() => {
    if (enabled) void reload();
  }, [reload, enabled]);
  return { data, error, reload, set: setData };
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { UnauthorizedError } from './lib/api';
import { Poller } from './lib/poller';

export interface PollState<T> {
  data: T | null;
  error: string | null;
  loading: boolean;
  refresh: () => Promise<void>;
}

// A page-local poll, one request at a time, stopped when the page goes away. `key` restarts it
// (a new time range, say).
export function usePoll<T>(fetcher: (signal: AbortSignal) => Promise<T>, intervalMs: number, key: unknown = null): PollState<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const poller = useRef<Poller<T> | null>(null);
  const fetchRef = useRef(fetcher);
  fetchRef.current = fetcher;
  useEffect(() => {
    setLoading(true);
    const p = new Poller<T>((s) => fetchRef.current(s), {
      intervalMs,
      onData: (d) => {
        setData(d);
        setError(null);
        setLoading(false);
      },
      onError: (e) => {
        if (e instanceof UnauthorizedError) return;
        setError((e as Error)?.name === 'AbortError' ? '框架响应超时' : (e as Error).message);
        setLoading(false);
      },
      isPaused: () => document.hidden,
    });
    poller.current = p;
    void p.start();
    return () => p.stop();
  }, [intervalMs, key]);
  return { data, error, loading, refresh: () => poller.current?.refresh() ?? Promise.resolve() };
}

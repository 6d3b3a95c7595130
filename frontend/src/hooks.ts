import { useEffect, useRef, useState } from 'preact/hooks';
import { UnauthorizedError } from './lib/api';
import { Poller } from './lib/poller';
import type { ActionAnswer } from './lib/types';
import { api, overviewPoller, reportAnswer } from './state';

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

export interface FormAction {
  busy: boolean;
  error: string | null;
  setError: (e: string | null) => void;
  // Sends the form to an action route; `done` runs when it succeeded, after its toast.
  submit: (path: string, body: unknown, done: (answer: ActionAnswer) => void) => Promise<void>;
}

// A dialog's or a card's form saved through an action route: busy while it runs, a refusal or
// a failure shown as the form's own error (the form stays open), and by default the overview
// polled again so that the page shows what changed.
export function useFormAction({ refresh = true }: { refresh?: boolean } = {}): FormAction {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (path: string, body: unknown, done: (answer: ActionAnswer) => void) => {
    setBusy(true);
    setError(null);
    try {
      const res = await api.action(path, body);
      if (refresh) void overviewPoller.refresh();
      if (res.ok) {
        reportAnswer(res);
        done(res);
      } else setError(res.detail);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, submit };
}

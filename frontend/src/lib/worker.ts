// What an app's card shows of its worker and takes for it: the CPU share the operator gives it
// (`app.worker_cpu_percent.<name>`, in percent of one core, read when the worker starts; the
// panel takes a whole number from CPU_PERCENT_MIN to the card's `cpu_percent_max`, every core of
// the node, and 0 puts the default back), and the warning when nothing holds its file access.

import type { WorkerEntry } from './types';

export const CPU_PERCENT_MIN = 10;

export type CpuInput = { ok: true; value: number } | { ok: false; error: string };

// What the operator typed, as the value to send: empty or 0 is the default.
export function parseCpuPercent(text: string, max: number): CpuInput {
  const t = text.trim();
  if (t === '') return { ok: true, value: 0 };
  const n = /^\d+$/.test(t) ? Number(t) : NaN;
  if (n !== 0 && !(n >= CPU_PERCENT_MIN && n <= max)) {
    return { ok: false, error: `须为 ${CPU_PERCENT_MIN}-${max.toLocaleString('en-US')} 的整数（单核的百分比，0 或留空为默认）` };
  }
  return { ok: true, value: n };
}

// The card's line: the share the app's next worker gets, and whether it is the default.
export function cpuText(app: { cpu_percent?: number; cpu_percent_is_default?: boolean }): string | null {
  if (app.cpu_percent === undefined) return null;
  return `CPU 上限 ${app.cpu_percent.toLocaleString('en-US')}%${app.cpu_percent_is_default ? '（默认）' : ''}`;
}

// Why a worker's file access is not held, in the words of its system: the sandbox line of a
// Windows worker opens with its job object ("job=…"), a Linux worker's with its filter.
export function filesUnheldText(w: Pick<WorkerEntry, 'files' | 'sandbox'>): string | null {
  if (w.files !== 'none') return null;
  const why = w.sandbox.startsWith('job=')
    ? '系统未给受限令牌（低完整性级别）'
    : w.sandbox.startsWith('seccomp=')
      ? '内核不支持 Landlock 也不允许命名空间'
      : '系统未提供可用的文件访问限制';
  return `${why}：该应用的文件访问未受限（${w.sandbox}）`;
}

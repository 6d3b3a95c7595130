import { describe, expect, it } from 'vitest';
import { cpuText, filesUnheldText, parseCpuPercent } from './worker';

describe("a worker's CPU share", () => {
  const refused = (max: string) => ({ ok: false, error: `须为 10-${max} 的整数（单核的百分比，0 或留空为默认）` });
  it.each([
    ['', 800, { ok: true, value: 0 }],
    [' 0 ', 800, { ok: true, value: 0 }],
    ['10', 800, { ok: true, value: 10 }],
    ['50', 800, { ok: true, value: 50 }],
    ['800', 800, { ok: true, value: 800 }],
    ['6400', 6400, { ok: true, value: 6400 }],
    ['9', 800, refused('800')],
    ['1', 800, refused('800')],
    ['801', 800, refused('800')],
    ['6401', 6400, refused('6,400')],
    ['-50', 800, refused('800')],
    ['12.5', 800, refused('800')],
    ['50%', 800, refused('800')],
    ['1e2', 800, refused('800')],
    ['０x32', 800, refused('800')],
  ])('reads %j with at most %d', (text, max, want) => {
    expect(parseCpuPercent(text, max)).toEqual(want);
  });

  it.each([
    [{ cpu_percent: 100, cpu_percent_is_default: true }, 'CPU 上限 100%（默认）'],
    [{ cpu_percent: 50, cpu_percent_is_default: false }, 'CPU 上限 50%'],
    [{ cpu_percent: 1600, cpu_percent_is_default: false }, 'CPU 上限 1,600%'],
    [{}, null],
  ])('shows %j', (app, want) => {
    expect(cpuText(app)).toBe(want);
  });
});

describe('a worker whose file access nothing holds', () => {
  it.each([
    [
      { files: 'none', sandbox: 'seccomp=on files=none memory_limit=on; 文件访问未受限：内核既不支持 Landlock 也不允许命名空间' },
      '内核不支持 Landlock 也不允许命名空间：该应用的文件访问未受限（seccomp=on files=none memory_limit=on; 文件访问未受限：内核既不支持 Landlock 也不允许命名空间）',
    ],
    [
      { files: 'none', sandbox: 'job=on memory_limit=on files=none; 完整性级别未降为低' },
      '系统未给受限令牌（低完整性级别）：该应用的文件访问未受限（job=on memory_limit=on files=none; 完整性级别未降为低）',
    ],
    [{ files: 'none', sandbox: '' }, '系统未提供可用的文件访问限制：该应用的文件访问未受限（）'],
    [{ files: 'landlock', sandbox: 'seccomp=on files=landlock (abi 3) memory_limit=on' }, null],
    [{ files: 'low-integrity', sandbox: 'job=on memory_limit=on files=low-integrity' }, null],
  ] as const)('warns for %j', (w, want) => {
    expect(filesUnheldText(w)).toBe(want);
  });
});

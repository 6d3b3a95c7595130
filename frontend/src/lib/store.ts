// A value that pages subscribe to. Kept tiny on purpose: the panel has a handful of shared
// states (overview, log stream, toasts, session) and needs no state library for them.

export class Store<T> {
  private subs = new Set<() => void>();

  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(next: T | ((prev: T) => T)): void {
    const v = typeof next === 'function' ? (next as (prev: T) => T)(this.value) : next;
    if (Object.is(v, this.value)) return;
    this.value = v;
    for (const s of [...this.subs]) s();
  }

  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }
}

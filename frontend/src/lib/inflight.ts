// The bound on the sends an app may have in flight without waiting for QQ's answer
// (`app.in_flight.<name>`, the operator's): the host takes a whole number from 1 to
// IN_FLIGHT_MAX, read when the app loads; 0 puts the default back.

export const IN_FLIGHT_MAX = 1_000_000;

export type InFlightInput = { ok: true; value: number } | { ok: false; error: string };

// What the operator typed, as the value to send: empty or 0 is the default.
export function parseInFlight(text: string): InFlightInput {
  const t = text.trim();
  if (t === '') return { ok: true, value: 0 };
  if (!/^\d+$/.test(t) || Number(t) > IN_FLIGHT_MAX) {
    return { ok: false, error: `须为 1-${IN_FLIGHT_MAX.toLocaleString('en-US')} 的整数（0 或留空为默认）` };
  }
  return { ok: true, value: Number(t) };
}

// The card's line: the value the app's next load uses, and whether it is the default.
export function inFlightText(app: { in_flight?: number; in_flight_is_default?: boolean }): string | null {
  if (app.in_flight === undefined) return null;
  return `在途发送上限 ${app.in_flight.toLocaleString('en-US')}${app.in_flight_is_default ? '（默认）' : ''}`;
}

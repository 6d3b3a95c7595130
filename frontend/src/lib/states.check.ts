// Never imported: `tsc --noEmit` (in `npm run build`) reads it and fails when one of these typos
// is accepted, which is what the types of ./states are for. A type widened back to `string`
// would let them all through.

import type { AppEntry, BotEntry, MessageRow, WorkerEntry } from './types';

export function typosAreErrors(bot: BotEntry, app: AppEntry, worker: WorkerEntry, row: MessageRow): boolean[] {
  return [
    // @ts-expect-error a bot state the API never sends
    bot.state === 'runing',
    // @ts-expect-error an app state the API never sends
    app.state === 'enabled',
    // @ts-expect-error an isolation mode the API never sends
    app.isolation === 'worker',
    // @ts-expect-error a worker state the API never sends
    worker.state === 'crashed',
    // @ts-expect-error a direction the API never sends
    row.direction === 'incoming',
    // @ts-expect-error a transport the API never sends
    bot.transport === 'http',
  ];
}

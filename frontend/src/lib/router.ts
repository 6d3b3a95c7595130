// Pages are addressed by the URL fragment ("#/bots"), so the server only ever serves one page.

export const PAGES = ['overview', 'bots', 'apps', 'logs', 'events', 'statistics', 'settings', 'about'] as const;
export type PageName = (typeof PAGES)[number];

const ALIASES: Record<string, PageName> = { stats: 'statistics', '': 'overview' };

export function pageFromHash(hash: string): PageName {
  const name = hash.replace(/^#\/?/, '').split(/[/?]/)[0].toLowerCase();
  if ((PAGES as readonly string[]).includes(name)) return name as PageName;
  return ALIASES[name] ?? 'overview';
}

export function hrefOf(page: PageName): string {
  return `#/${page}`;
}

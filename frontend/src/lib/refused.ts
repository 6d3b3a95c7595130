// A package the framework refused at start-up is listed among the apps under its file name,
// with a detail of the form "<reason>。修复: <what to do>". When the signer is not trusted, the
// fix names the `talvik-pack trust` command with a `<名称>` placeholder for the key's label;
// pasted as it is, a shell would read `<名称>` as a redirection, so the panel fills it in.

export interface RefusedView {
  reason: string;
  // What to do, as the framework words it; empty when it said nothing.
  fix: string;
  // The trust command ready to paste, or null when the fix is something else.
  command: string | null;
}

const FIX_MARK = '。修复: ';
const PLACEHOLDER = '<名称>';

// Quotes a word for a POSIX shell unless it is made of characters that need none.
export function shellWord(word: string): string {
  if (word !== '' && /^[A-Za-z0-9._/:=@+,%^-]+$/.test(word)) return word;
  return `'${word.replace(/'/g, `'\\''`)}'`;
}

// A label for the signer's key when the author gave none: the package's app name, taken from
// its file name ("hello-0.1.0.tvk" -> "hello").
export function defaultLabel(file: string): string {
  let stem = file.replace(/\.tvk$/i, '');
  stem = stem.replace(/-\d+(\.\d+)*([-+][0-9A-Za-z.-]*)?$/, '');
  const clean = stem.replace(/[^A-Za-z0-9._-]/g, '');
  return clean || 'developer';
}

export function refusedView(detail: string, label: string): RefusedView {
  const at = detail.indexOf(FIX_MARK);
  const reason = at < 0 ? detail : detail.slice(0, at);
  const fix = at < 0 ? '' : detail.slice(at + FIX_MARK.length);
  return { reason, fix, command: trustCommand(fix, label) };
}

// "… talvik-pack trust <pubkey> --name <名称> --trust-dir <dir>，再在面板启用此包…" -> the command
// with the label and the directory quoted for the shell.
function trustCommand(fix: string, label: string): string | null {
  const m = /talvik-pack trust (\S+) --name (\S+) --trust-dir (.+?)(?:，再|$)/.exec(fix);
  if (!m) return null;
  const [, pubkey, name, dir] = m;
  const chosen = name === PLACEHOLDER ? label.trim() || 'developer' : name;
  return `talvik-pack trust ${shellWord(pubkey)} --name ${shellWord(chosen)} --trust-dir ${shellWord(dir.trim())}`;
}

// The names of a bot's apps without refused packages: the overview lists a package that was
// never installed among the apps of every bot, as it has no binding.
export function servingApps(names: string[], apps: { name: string; refused?: boolean }[]): string[] {
  const refused = new Set(apps.filter((a) => a.refused).map((a) => a.name));
  return names.filter((n) => !refused.has(n));
}

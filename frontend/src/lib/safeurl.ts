// Image addresses that come from the API (app icons, bot avatars) are set as attributes,
// never as markup; this further limits them to kinds an <img> can load without surprise.

const DATA_IMAGE = /^data:image\/(png|jpeg|gif|webp|svg\+xml|x-icon|bmp);base64,[A-Za-z0-9+/=\s]*$/i;

export function safeImageSrc(src: string | null | undefined): string | null {
  if (!src) return null;
  const s = src.trim();
  if (!s) return null;
  if (DATA_IMAGE.test(s)) return s;
  if (/^https?:\/\/[^\s]+$/i.test(s)) return s;
  // The framework's image proxy; made relative so that a prefixed panel still reaches it.
  const proxied = /^\/?(api\/media\/images\/[^\s]*)$/.exec(s);
  if (proxied && !proxied[1].split('/').includes('..')) return proxied[1];
  return null;
}

// The image proxy answers only with the panel's token, and an <img> sends no header: the token
// goes in the query, as the log stream's does.
export function withImageToken(src: string | null, token: string | null): string | null {
  if (!src || !token || !src.startsWith('api/media/images/')) return src;
  return `${src}?token=${encodeURIComponent(token)}`;
}

// Links in an app's usage notes open only plain web addresses.
export function safeLinkHref(href: string): string | null {
  const s = href.trim();
  return /^https?:\/\/[^\s]+$/i.test(s) ? s : null;
}

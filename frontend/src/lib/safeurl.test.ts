import { describe, expect, it } from 'vitest';
import { safeImageSrc, safeLinkHref, withImageToken } from './safeurl';

describe('safeImageSrc', () => {
  it.each([
    ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['data:image/svg+xml;base64,PHN2Zz4=', 'data:image/svg+xml;base64,PHN2Zz4='],
    ['  https://q.qlogo.cn/x.png ', 'https://q.qlogo.cn/x.png'],
    ['/api/media/images/apps/a.png', 'api/media/images/apps/a.png'],
    ['api/media/images/../../etc', null],
    ['javascript:alert(1)', null],
    ['data:text/html;base64,PHNjcmlwdD4=', null],
    ['//evil.example/x.png', null],
    ['icon.png', null],
    ['', null],
  ])('%s', (src, want) => expect(safeImageSrc(src)).toBe(want));
});

describe('withImageToken', () => {
  it.each([
    ['api/media/images/apps/a.png', 'a b', 'api/media/images/apps/a.png?token=a%20b'],
    ['api/media/images/apps/a.png', null, 'api/media/images/apps/a.png'],
    ['https://q.qlogo.cn/x.png', 'tok', 'https://q.qlogo.cn/x.png'],
    [null, 'tok', null],
  ])('%s with %s', (src, token, want) => expect(withImageToken(src, token)).toBe(want));
});

describe('safeLinkHref', () => {
  it.each([
    ['https://example.com', 'https://example.com'],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:x', null],
    ['data:text/html,x', null],
  ])('%s', (href, want) => expect(safeLinkHref(href)).toBe(want));
});

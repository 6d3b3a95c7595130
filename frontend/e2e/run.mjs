// Browser test of the web panel: headless Chromium (the system's, no download) driven with
// playwright-core through the real pages.
//
// Against a running framework (what CI does):
//   TALVIK_PANEL_URL        panel address, e.g. http://127.0.0.1:18080/
//   TALVIK_PANEL_TOKEN      its access token ("" for a panel without one)
//   TALVIK_E2E_BOT_ID       a QQ AppID that the fake QQ servers accept
//   TALVIK_E2E_BOT_SECRET   its AppSecret
//   TALVIK_E2E_APP          an installed app that loads (it is disabled and enabled again);
//                           optional, the first app on the page otherwise
// Without TALVIK_PANEL_URL the built files in TALVIK_E2E_DIST (default ./dist) are served
// with the in-memory mock API of dev/mock-api.mjs.
//   CHROMIUM_PATH            default /usr/bin/chromium
//   TALVIK_E2E_SCREENSHOTS   a folder for screenshots of the main pages (optional)
//   TALVIK_E2E_FIRST_RENDER_MS  first-render budget of the overview (default 1000)
//
// Prints one line per case and "N passed, N failed"; exits non-zero on any failure.

import { existsSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const env = process.env;
const chromiumPath = env.CHROMIUM_PATH ?? '/usr/bin/chromium';
if (!existsSync(chromiumPath)) {
  console.log(`skipped: no Chromium at ${chromiumPath} (install Debian's chromium)`);
  process.exit(77);
}
let base = env.TALVIK_PANEL_URL ?? '';
let token = env.TALVIK_PANEL_TOKEN ?? '';
let mockServer = null;
if (!base) {
  const { serveDist } = await import('../dev/serve-dist.mjs');
  mockServer = await serveDist(resolve(env.TALVIK_E2E_DIST ?? 'dist'), 0, { token: 'e2e-token', empty: false });
  base = mockServer.url;
  token = mockServer.token;
}
if (!base.endsWith('/')) base += '/';
const botId = env.TALVIK_E2E_BOT_ID ?? '102000777';
const botSecret = env.TALVIK_E2E_BOT_SECRET ?? 'e2e-secret';
const appName = env.TALVIK_E2E_APP ?? '';
const shots = env.TALVIK_E2E_SCREENSHOTS ? resolve(env.TALVIK_E2E_SCREENSHOTS) : null;
const firstRenderBudget = Number(env.TALVIK_E2E_FIRST_RENDER_MS ?? 1000);
if (shots) mkdirSync(shots, { recursive: true });

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
});

const results = [];
const marker = `e2e-${Date.now().toString(36)}`;

async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAIL ${name}: ${(e && e.message) || e}`);
  }
}

async function shot(page, name) {
  if (!shots) return;
  // Toasts of earlier steps would cover the page.
  for (const x of await page.locator('.toast-x').all()) await x.click().catch(() => {});
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, `panel-${name}.png`), fullPage: false });
}

function expect(cond, msg) {
  if (!cond) throw new Error(msg);
}

const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'zh-CN', colorScheme: 'light' });
const page = await ctx.newPage();
const consoleErrors = [];
page.on('pageerror', (e) => consoleErrors.push(String(e)));
// Counted to show that the overview poll never overlaps itself.
let overviewInFlight = 0;
let overviewMaxInFlight = 0;
page.on('request', (r) => {
  if (r.url().includes('/api/overview')) overviewMaxInFlight = Math.max(overviewMaxInFlight, ++overviewInFlight);
});
const done = (r) => {
  if (r.url().includes('/api/overview')) overviewInFlight--;
};
page.on('requestfinished', done);
page.on('requestfailed', done);

await step('a fresh panel reveals its token, or asks for one', async () => {
  await page.goto(base);
  const gate = page.getByTestId('login-form');
  await gate.waitFor({ timeout: 10000 });
  const revealed = page.getByTestId('revealed-token');
  if (await revealed.count()) {
    expect((await revealed.textContent()) === token, 'the revealed token is not the configured one');
  }
  await shot(page, 'login');
});

await step('logging in with the token shows the overview within budget', async () => {
  const revealed = await page.getByTestId('revealed-token').count();
  if (!revealed) await page.locator('input[name=token]').fill(token);
  await page.getByRole('button', { name: revealed ? '使用此令牌进入' : '进入控制台' }).click();
  await page.getByTestId('overview-metrics').waitFor({ timeout: 10000 });
  // A reload with the stored token measures the first render from navigation start.
  await page.reload();
  await page.getByTestId('overview-metrics').waitFor({ timeout: 10000 });
  const ms = await page.evaluate(() => performance.getEntriesByName('talvik-overview-rendered')[0]?.startTime ?? performance.now());
  console.log(`     first render of the overview: ${Math.round(ms)} ms after navigation start`);
  expect(ms <= firstRenderBudget, `first render took ${Math.round(ms)} ms`);
});

await step('a wrong token brings back the gate with a message', async () => {
  const other = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const p = await other.newPage();
  await p.goto(`${base}?token=wrong-${marker}`);
  await p.getByTestId('login-form').waitFor({ timeout: 10000 });
  await p.getByText('访问令牌错误或已失效').waitFor({ timeout: 5000 });
  expect(!p.url().includes('token='), 'the token stayed in the address bar');
  await other.close();
});

await step('creating a bot checks the credentials and reaches running', async () => {
  await page.goto(`${base}#/bots`);
  await page.getByTestId('bot-create').click();
  await page.locator('input[name=bot_id]').fill(botId);
  await page.locator('input[name=app_secret]').fill(botSecret);
  await page.getByTestId('create-submit').click();
  await page.getByText('已创建并启动会话').first().waitFor({ timeout: 15000 });
  const row = page.locator(`[data-bot="${botId}"]`);
  await row.locator('[data-state="running"]').waitFor({ timeout: 30000 });
  await shot(page, 'bots');
});

await step('a log line arrives live', async () => {
  await page.goto(`${base}#/logs`);
  await page.locator('[data-testid=stream-status][data-status=live]').waitFor({ timeout: 10000 });
  const res = await page.evaluate(
    async ([t, bot, m]) => {
      const r = await fetch('api/debug/inject', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(t ? { 'X-Panel-Token': t } : {}) },
        body: JSON.stringify({ bot_id: bot, event_type: 'GROUP_AT_MESSAGE_CREATE', id: m, data: { id: m, content: `hello ${m}`, group_openid: 'E2EGROUP', author: { member_openid: 'E2EUSER' } } }),
      });
      return r.json();
    },
    [token, botId, marker],
  );
  expect(res.ok === true, `injection refused: ${res.detail}`);
  await page.locator('[data-testid=log-box] .log-line', { hasText: `hello ${marker}` }).first().waitFor({ timeout: 15000 });
  await shot(page, 'logs');
});

await step('an injected event shows as an event row', async () => {
  await page.goto(`${base}#/events`);
  const summary = `ping ${marker}`;
  await page.getByTestId('inject-open').click();
  await page.locator('select[name=inject-bot]').selectOption(botId);
  await page.locator('textarea[name=inject-data]').fill(JSON.stringify({ id: `${marker}-2`, content: summary, group_openid: 'E2EGROUP', author: { member_openid: 'E2EUSER' } }));
  await page.getByTestId('inject-submit').click();
  const row = page.locator('[data-testid=live-events] tbody tr', { hasText: summary }).first();
  await row.waitFor({ timeout: 15000 });
  await row.click();
  await page.getByText('原始载荷').waitFor();
  await shot(page, 'events');
  await page.keyboard.press('Escape');
});

await step('an app can be disabled and enabled again', async () => {
  await page.goto(`${base}#/apps`);
  await page.getByTestId('app-grid').waitFor({ timeout: 10000 });
  const card = appName ? page.locator(`[data-app="${appName}"]`) : page.locator('[data-app][data-state=running]').first();
  await card.waitFor({ timeout: 10000 });
  const name = await card.getAttribute('data-app');
  const same = page.locator(`[data-app="${name}"]`);
  if ((await same.getAttribute('data-state')) !== 'running') {
    await same.locator('[data-action=enable]').click();
    await page.locator(`[data-app="${name}"][data-state=running]`).waitFor({ timeout: 15000 });
  }
  await same.locator('[data-action=disable]').click();
  await page.locator(`[data-app="${name}"][data-state=disabled]`).waitFor({ timeout: 15000 });
  await page.getByText('已停用（重启后仍停用）').first().waitFor({ timeout: 5000 });
  await same.locator('[data-action=enable]').click();
  await page.locator(`[data-app="${name}"][data-state=running]`).waitFor({ timeout: 15000 });
  await shot(page, 'apps');
});

await step('statistics draw a chart', async () => {
  await page.goto(`${base}#/statistics`);
  await page.locator('[data-testid=series-chart] canvas').waitFor({ timeout: 10000 });
  await shot(page, 'statistics');
});

await step('the overview poll never overlaps itself and nothing threw', async () => {
  await page.goto(`${base}#/overview`);
  await page.waitForTimeout(3500);
  await shot(page, 'overview');
  expect(overviewMaxInFlight <= 1, `${overviewMaxInFlight} overview requests were in flight at once`);
  expect(consoleErrors.length === 0, `page errors: ${consoleErrors.join(' | ')}`);
});

await step('the phone layout hides the sidebar behind a menu', async () => {
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const p = await phone.newPage();
  await p.goto(`${base}?token=${encodeURIComponent(token)}#/overview`);
  await p.getByTestId('overview-metrics').waitFor({ timeout: 10000 });
  const box = await p.locator('.sidebar').boundingBox();
  expect(box !== null && box.x + box.width <= 1, 'the sidebar covers the phone screen');
  await shot(p, 'overview-phone');
  await p.getByRole('button', { name: '打开导航' }).click();
  await p.locator('.nav-open .sidebar').waitFor();
  await phone.close();
});

await browser.close();
mockServer?.close();
const passed = results.filter((r) => r[1]).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

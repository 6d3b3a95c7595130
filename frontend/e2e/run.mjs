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
//   TALVIK_E2E_EVENT_TEXT   text of the group messages that the fake QQ gateway keeps pushing to
//                           the bot (optional; the events page must show them)
//   TALVIK_E2E_REFUSED      file name of a package in the apps folder signed by a key the node
//                           does not trust (optional; the apps page must show why and the
//                           trust command)
//   TALVIK_E2E_WARNED       an app that loads with a warning (optional)
// Without TALVIK_PANEL_URL the built files in TALVIK_E2E_DIST (default ./dist) are served
// with the in-memory mock API of dev/mock-api.mjs.
//   CHROMIUM_PATH            default /usr/bin/chromium
//   TALVIK_E2E_SCREENSHOTS   a folder for screenshots of the main pages, desktop and phone
//                            (optional)
//   TALVIK_E2E_FIRST_RENDER_MS  when set, fail if the overview's first render takes longer;
//                            otherwise the time is only printed (timings belong to benchmarks)
//
// Prints one line per case, the measured figures, and "N passed, N failed"; exits non-zero on
// any failure.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const env = process.env;
const chromiumPath = env.CHROMIUM_PATH ?? '/usr/bin/chromium';
if (!existsSync(chromiumPath)) {
  console.log(`skipped: no Chromium at ${chromiumPath} (install Debian's chromium)`);
  process.exit(77);
}
// Each playwright-core release drives the Chromium it was released with, and Debian moves its
// chromium on often. A browser older than that one may lack what the driver sends, which shows as
// 30 s timeouts far from the cause; say it in one line instead. A newer one usually works.
const driverDir = dirname(createRequire(import.meta.url).resolve('playwright-core'));
const driver = JSON.parse(readFileSync(join(driverDir, 'browsers.json'), 'utf8'));
const driverVersion = JSON.parse(readFileSync(join(driverDir, 'package.json'), 'utf8')).version;
const driverChromium = driver.browsers.find((b) => b.name === 'chromium').browserVersion;
let hereChromium = '';
try {
  const out = execFileSync(chromiumPath, ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 20000 });
  hereChromium = /(\d+)\.\d+\.\d+\.\d+/.exec(out)?.[0] ?? '';
} catch {
  // No version: said in the next line.
}
const major = (v) => Number(v.split('.')[0]);
if (!hereChromium) {
  console.log(`browser: ${chromiumPath} --version printed no version; is it Chromium?`);
  process.exit(1);
}
if (major(hereChromium) < major(driverChromium)) {
  console.log(
    `browser: Chromium ${hereChromium} is older than the ${driverChromium} that playwright-core ${driverVersion} drives; pin frontend/package.json to the playwright-core release for Chromium ${major(hereChromium)}`,
  );
  process.exit(1);
}
if (major(hereChromium) > major(driverChromium)) {
  console.log(
    `     browser: Chromium ${hereChromium}, newer than the ${driverChromium} of playwright-core ${driverVersion}; if steps time out, move playwright-core to the release for Chromium ${major(hereChromium)}`,
  );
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
const eventText = env.TALVIK_E2E_EVENT_TEXT ?? '';
// The mock API has one of each.
const refusedName = env.TALVIK_E2E_REFUSED ?? (mockServer ? 'stranger-1.0.0.tvk' : '');
const warnedApp = env.TALVIK_E2E_WARNED ?? (mockServer ? 'echo-dev' : '');
const firstRenderLimit = env.TALVIK_E2E_FIRST_RENDER_MS ? Number(env.TALVIK_E2E_FIRST_RENDER_MS) : null;
const jsBudgetKb = 250;
if (shots) mkdirSync(shots, { recursive: true });

let browser;
try {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
    timeout: 60000,
  });
} catch (e) {
  console.log(
    `browser: Chromium ${hereChromium} did not start under playwright-core ${driverVersion}: ${String((e && e.message) || e).split('\n')[0]}`,
  );
  process.exit(1);
}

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
    await describePage();
  }
}

// What the operator would have seen when a step failed: the address and the visible text.
async function describePage() {
  for (const line of recent) console.log(`     ${line}`);
  for (const p of browser.contexts().flatMap((c) => c.pages())) {
    try {
      const text = await p.evaluate(() => document.body?.innerText ?? '');
      console.log(`     page at ${p.url()}: ${text.replace(/\s+/g, ' ').slice(0, 600)}`);
    } catch (err) {
      console.log(`     page at ${p.url()}: unreadable (${err?.message ?? err})`);
    }
  }
}

async function shot(page, name) {
  if (!shots) return;
  // Toasts of earlier steps would cover the page. Clicked from inside the page: a toast that
  // leaves on its own while a locator click waits for it would hold the click for its timeout.
  await page.evaluate(() => document.querySelectorAll('.toast-x').forEach((x) => x.click()));
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, `panel-${name}.png`), fullPage: false });
}

// The scripts a page had loaded by its first overview render, gzipped as a server would send them.
async function initialScripts(p) {
  const urls = await p.evaluate(() => {
    const mark = performance.getEntriesByName('talvik-overview-rendered')[0]?.startTime ?? performance.now();
    return performance
      .getEntriesByType('resource')
      .filter((e) => e.startTime <= mark && /\.m?js$/.test(new URL(e.name).pathname))
      .map((e) => e.name);
  });
  let raw = 0;
  let gz = 0;
  for (const u of new Set(urls)) {
    const bytes = Buffer.from(await (await fetch(u)).arrayBuffer());
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
  }
  return { files: new Set(urls).size, raw, gz };
}

const figures = [];
function figure(text) {
  figures.push(text);
  console.log(`     ${text}`);
}

function expect(cond, msg) {
  if (!cond) throw new Error(msg);
}

// Every step starts from a freshly loaded page at its address. A hash change alone reloads
// nothing, so a dialog or a half-filled form left by an earlier step would still be in the way.
async function visit(p, name) {
  await p.goto('about:blank');
  await p.goto(`${base}#/${name}`);
}

const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'zh-CN', colorScheme: 'light' });
const page = await ctx.newPage();
const consoleErrors = [];
page.on('pageerror', (e) => consoleErrors.push(String(e)));
// Counted to show that the overview poll never overlaps itself: one document's requests, since a
// request of the page left behind may never report its end.
const overviewInFlight = new Set();
let overviewMaxInFlight = 0;
page.on('request', (r) => {
  if (!r.url().includes('/api/overview')) return;
  overviewInFlight.add(r);
  overviewMaxInFlight = Math.max(overviewMaxInFlight, overviewInFlight.size);
});
page.on('framenavigated', (f) => f === page.mainFrame() && overviewInFlight.clear());
const done = (r) => overviewInFlight.delete(r);
page.on('requestfinished', done);
// The page's last API requests and console lines, printed when a step fails.
const recent = [];
const t0 = Date.now();
const remember = (line) => {
  recent.push(`${Date.now() - t0} ms ${line}`);
  if (recent.length > 40) recent.shift();
};
page.on('request', (r) => r.url().includes('/api/') && remember(`-> ${r.method()} ${r.url()}`));
page.on('response', (r) => r.url().includes('/api/') && remember(`<- ${r.status()} ${r.url()}`));
page.on('requestfailed', (r) => remember(`xx ${r.url()} ${r.failure()?.errorText}`));
page.on('console', (m) => remember(`console ${m.type()}: ${m.text()}`));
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

await step('logging in with the token shows the overview, its first scripts within budget', async () => {
  const revealed = await page.getByTestId('revealed-token').count();
  if (!revealed) await page.locator('input[name=token]').fill(token);
  await page.getByRole('button', { name: revealed ? '使用此令牌进入' : '进入控制台' }).click();
  await page.getByTestId('overview-metrics').waitFor({ timeout: 10000 });
  // A reload with the stored token measures the first render from navigation start.
  await page.reload();
  await page.getByTestId('overview-metrics').waitFor({ timeout: 10000 });
  const ms = await page.evaluate(() => performance.getEntriesByName('talvik-overview-rendered')[0]?.startTime ?? performance.now());
  figure(`first render of the overview: ${Math.round(ms)} ms after navigation start (reload, budget 1000 ms)`);
  if (firstRenderLimit !== null) expect(ms <= firstRenderLimit, `first render took ${Math.round(ms)} ms`);
  const js = await initialScripts(page);
  figure(
    `initial JavaScript: ${(js.gz / 1024).toFixed(1)} KB gzipped (${(js.raw / 1024).toFixed(1)} KB raw, ${js.files} files; budget ${jsBudgetKb} KB)`,
  );
  expect(js.files > 0, 'no script was loaded before the first render');
  expect(js.gz <= jsBudgetKb * 1024, `initial JavaScript is ${(js.gz / 1024).toFixed(1)} KB gzipped`);
});

await step('a wrong token brings back the gate with a message', async () => {
  const other = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const p = await other.newPage();
  await p.goto(`${base}?token=wrong-${marker}`);
  await p.getByTestId('login-form').waitFor({ timeout: 10000 });
  await p.getByText('访问令牌错误或已失效').waitFor({ timeout: 5000 });
  expect(!p.url().includes('token='), 'the token stayed in the address bar');
  // Typing a wrong one keeps the gate up and says so.
  await p.locator('input[name=token]').fill(`still-wrong-${marker}`);
  await p.getByRole('button', { name: '进入控制台' }).click();
  await p.getByText('访问令牌错误，请核对后重试').waitFor({ timeout: 5000 });
  expect((await p.getByTestId('overview-metrics').count()) === 0, 'a wrong token opened the panel');
  await other.close();
});

await step('a node without bots points to the demo', async () => {
  await visit(page, 'bots');
  const list = page.getByTestId('bot-list');
  const hint = page.getByTestId('bots-demo-hint');
  await list.or(hint).first().waitFor({ timeout: 10000 });
  if (await list.count()) return; // bots already there (the mock API): no empty page to see
  expect(((await hint.textContent()) ?? '').includes('make demo'), 'the empty bot page does not name make demo');
});

await step('creating a bot checks the credentials and reaches running', async () => {
  await visit(page, 'bots');
  await page.getByTestId('bot-create').click();
  await page.locator('input[name=bot_id]').fill(botId);
  await page.locator('input[name=app_secret]').fill(botSecret);
  await page.getByTestId('create-submit').click();
  await page.getByText('已创建并启动会话').first().waitFor({ timeout: 15000 });
  const row = page.locator(`[data-bot="${botId}"]`);
  await row.locator('[data-state="running"]').waitFor({ timeout: 30000 });
});

await step('a log line arrives live', async () => {
  await visit(page, 'logs');
  await page.locator('[data-testid=stream-status][data-status=live]').waitFor({ timeout: 10000 });
  const res = await page.evaluate(
    async ([t, bot, m]) => {
      const r = await fetch('api/debug/inject', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(t ? { 'X-Panel-Token': t } : {}) },
        body: JSON.stringify({
          bot_id: bot,
          event_type: 'GROUP_AT_MESSAGE_CREATE',
          id: m,
          data: { id: m, content: `hello ${m}`, group_openid: 'E2EGROUP', author: { member_openid: 'E2EUSER' } },
        }),
      });
      return r.json();
    },
    [token, botId, marker],
  );
  expect(res.ok === true, `injection refused: ${res.detail}`);
  await page
    .locator('[data-testid=log-box] .log-line', { hasText: `hello ${marker}` })
    .first()
    .waitFor({ timeout: 15000 });
});

await step('an injected event shows as an event row', async () => {
  await visit(page, 'events');
  const summary = `ping ${marker}`;
  await page.getByTestId('inject-open').click();
  await page.locator('select[name=inject-bot]').selectOption(botId);
  await page
    .locator('textarea[name=inject-data]')
    .fill(JSON.stringify({ id: `${marker}-2`, content: summary, group_openid: 'E2EGROUP', author: { member_openid: 'E2EUSER' } }));
  await page.getByTestId('inject-submit').click();
  const row = page.locator('[data-testid=live-events] tbody tr', { hasText: summary }).first();
  await row.waitFor({ timeout: 15000 });
  await row.click();
  await page.getByText('原始载荷').waitFor();
  await page.keyboard.press('Escape');
});

// Each dialog a person can open, and where its opener is. Escape comes the moment the dialog is
// there: it once arrived before the dialog listened for keys, and the dialog stayed open for good.
const DIALOGS = [
  ['events', 'an event', (p) => p.locator('[data-testid=live-events] tbody tr').first(), true],
  ['events', 'event injection', (p) => p.getByTestId('inject-open'), true],
  ['bots', 'a new bot', (p) => p.getByTestId('bot-create'), true],
  ['bots', 'editing a bot', (p) => p.getByRole('button', { name: '编辑' }).first(), true],
  ['bots', 'deleting a bot', (p) => p.getByRole('button', { name: '删除' }).first(), true],
  ['apps', "an app's bindings", (p) => p.getByTestId('app-grid').getByRole('button', { name: '绑定' }).first(), false],
  ['apps', "an app's usage", (p) => p.getByTestId('app-grid').getByRole('button', { name: '说明' }).first(), false],
  ['apps', "an app's display information", (p) => p.getByTestId('app-grid').getByRole('button', { name: '展示信息' }).first(), false],
  ['apps', "an app's settings page", (p) => p.getByTestId('app-grid').getByRole('button', { name: '设置' }).first(), false],
];

await step('Escape closes every dialog, however soon it is pressed', async () => {
  const missing = [];
  for (const [where, what, opener, always] of DIALOGS) {
    await visit(page, where);
    const open = opener(page);
    try {
      await open.waitFor({ timeout: always ? 10000 : 3000 });
    } catch {
      if (always) throw new Error(`no opener for ${what} on #/${where}`);
      missing.push(what);
      continue;
    }
    // A few rounds on one page: the first dialog of a fresh page opened slowly enough to hide
    // the fault, the later ones did not.
    for (let round = 1; round <= 5; round++) {
      await open.click();
      await page.locator('.modal').first().waitFor();
      await page.keyboard.press('Escape');
      try {
        await page.locator('.modal').waitFor({ state: 'detached', timeout: 3000 });
      } catch {
        throw new Error(`the dialog for ${what} on #/${where} stayed open after Escape (round ${round})`);
      }
    }
  }
  if (missing.length) figure(`dialogs with no opener on this node: ${missing.join(', ')}`);
});

await step('the events page, opened directly, shows its live stream as connected', async () => {
  // A reload straight onto #/events: only the events stream runs, not the log page's.
  await page.goto(`${base}#/events`);
  await page.reload();
  await page.locator('[data-testid=stream-status][data-status=live]').waitFor({ timeout: 10000 });
  const shown = (await page.getByTestId('stream-status').textContent()) ?? '';
  expect(!shown.includes('未连接'), `the events page says ${shown}`);
});

await step('the About page gives one version for the framework and its panel', async () => {
  await visit(page, 'about');
  const framework = page.getByTestId('framework-version');
  await framework.filter({ hasNotText: '—' }).waitFor({ timeout: 10000 });
  const fw = ((await framework.textContent()) ?? '').trim();
  const panel = ((await page.getByTestId('panel-version').textContent()) ?? '').trim();
  expect(fw === panel, `framework ${fw}, panel ${panel}`);
});

await step('settings offer to log out of a panel that has a token', async () => {
  await visit(page, 'settings');
  await page.getByRole('heading', { name: '设置' }).waitFor({ timeout: 10000 });
  await page.waitForTimeout(300); // the row appears once the page knows whether there is a token
  const rows = await page.getByTestId('logout').count();
  expect(rows === (token ? 1 : 0), `${rows} logout buttons on a panel ${token ? 'with' : 'without'} a token`);
});

if (eventText) {
  await step('group messages from QQ show as event rows and in the message log', async () => {
    await visit(page, 'events');
    const row = page.locator('[data-testid=live-events] tbody tr', { hasText: eventText }).filter({ hasText: botId }).first();
    await row.waitFor({ timeout: 15000 });
    await row.click();
    const payload = page.locator('.modal pre.code');
    await payload.waitFor();
    const raw = JSON.parse(await payload.textContent());
    expect(String(raw.content ?? '').includes(eventText), `the payload shown is not the message QQ sent: ${JSON.stringify(raw)}`);
    await page.keyboard.press('Escape');
    // The message log has the event coming in and the app's reply going out.
    await page.getByRole('tab', { name: '消息记录' }).click();
    const log = page.getByTestId('message-log');
    await log.locator('tbody tr', { hasText: '已接收' }).filter({ hasText: botId }).first().waitFor({ timeout: 15000 });
    await log.locator('tbody tr', { hasText: '已发送' }).filter({ hasText: botId }).first().waitFor({ timeout: 15000 });
  });
}

await step('an app can be disabled and enabled again', async () => {
  await visit(page, 'apps');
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
  await page.getByText('已启用并加载').first().waitFor({ timeout: 5000 });
});

await step("the operator sets an app's sends in flight on its card, and puts the default back", async () => {
  await visit(page, 'apps');
  await page.getByTestId('app-grid').waitFor({ timeout: 10000 });
  const card = appName ? page.locator(`[data-app="${appName}"]`) : page.locator('[data-app][data-state=running]').first();
  await card.waitFor({ timeout: 10000 });
  const name = await card.getAttribute('data-app');
  const bound = page.locator(`[data-app="${name}"] [data-testid=app-in-flight]`);
  await bound.getByText('在途发送上限 4,096（默认）').waitFor({ timeout: 10000 });
  const field = bound.getByRole('textbox', { name: '在途发送上限' });
  // Past the host's range: refused before anything is sent.
  await bound.locator('[data-action=in-flight]').click();
  await field.fill('2000000');
  await bound.getByRole('button', { name: '保存' }).click();
  await bound.getByText('须为 1-1,000,000 的整数').waitFor({ timeout: 5000 });
  await field.fill('64');
  await bound.getByRole('button', { name: '保存' }).click();
  await page.locator(`[data-app="${name}"] [data-testid=app-in-flight][data-value="64"]`).waitFor({ timeout: 10000 });
  await bound.getByText('在途发送上限 64').waitFor({ timeout: 5000 });
  await page.getByText('已保存；重新加载应用后生效').first().waitFor({ timeout: 5000 });
  // Emptied: the default again.
  await bound.locator('[data-action=in-flight]').click();
  await field.fill('');
  await bound.getByRole('button', { name: '保存' }).click();
  await bound.getByText('在途发送上限 4,096（默认）').waitFor({ timeout: 10000 });
});

await step("the operator sets the CPU of an app's worker on its card, and puts the default back", async () => {
  await visit(page, 'apps');
  await page.getByTestId('app-grid').waitFor({ timeout: 10000 });
  const card = appName ? page.locator(`[data-app="${appName}"]`) : page.locator('[data-app][data-state=running]').first();
  await card.waitFor({ timeout: 10000 });
  const name = await card.getAttribute('data-app');
  const share = page.locator(`[data-app="${name}"] [data-testid=app-cpu]`);
  await share.getByText('CPU 上限 100%（默认）').waitFor({ timeout: 10000 });
  const field = share.getByRole('textbox', { name: 'CPU 上限' });
  // Below a tenth of a core: refused before anything is sent.
  await share.locator('[data-action=cpu]').click();
  await field.fill('5');
  await share.getByRole('button', { name: '保存' }).click();
  await share.getByText(/须为 10-[\d,]+ 的整数/).waitFor({ timeout: 5000 });
  await field.fill('50');
  await share.getByRole('button', { name: '保存' }).click();
  await page.locator(`[data-app="${name}"] [data-testid=app-cpu][data-value="50"]`).waitFor({ timeout: 10000 });
  await share.getByText('CPU 上限 50%').waitFor({ timeout: 5000 });
  await page.getByText('已保存；重新加载应用后生效').first().waitFor({ timeout: 5000 });
  // The bound on sends in flight beside it is left as it was.
  await page.locator(`[data-app="${name}"] [data-testid=app-in-flight]`).getByText('在途发送上限 4,096（默认）').waitFor({ timeout: 5000 });
  // Emptied: the default again.
  await share.locator('[data-action=cpu]').click();
  await field.fill('');
  await share.getByRole('button', { name: '保存' }).click();
  await share.getByText('CPU 上限 100%（默认）').waitFor({ timeout: 10000 });
});

if (refusedName) {
  await step('a refused package shows its reason and the trust command to copy', async () => {
    await visit(page, 'overview');
    await page.getByTestId('overview-refused').getByText(refusedName).waitFor({ timeout: 10000 });
    await visit(page, 'apps');
    const card = page.locator(`[data-app="${refusedName}"][data-refused=true]`);
    await card.waitFor({ timeout: 10000 });
    await card.getByText('签名者密钥不在信任库').waitFor({ timeout: 5000 });
    const command = card.getByTestId('trust-command');
    const text = (await command.textContent()) ?? '';
    expect(/^talvik-pack trust \S+ --name \S+ --trust-dir \S+/.test(text), `not a trust command: ${text}`);
    expect(!text.includes('<'), `the command still has a placeholder: ${text}`);
    // The label the author types goes into the command, quoted for the shell.
    await card.getByRole('textbox', { name: '密钥名称' }).fill('Zhang San');
    await card.getByTestId('trust-command').getByText("--name 'Zhang San'").waitFor({ timeout: 5000 });
    // Still untrusted: loading it again fails with the same reason and the card stays.
    await card.locator('[data-action=enable]').click();
    await page.locator('.toast', { hasText: '签名者密钥不在信任库' }).first().waitFor({ timeout: 15000 });
    await page.locator(`[data-app="${refusedName}"][data-refused=true]`).waitFor({ timeout: 5000 });
    // A package that was never installed serves no bot.
    await visit(page, 'bots');
    await page.getByTestId('bot-list').waitFor({ timeout: 10000 });
    expect(
      !((await page.getByTestId('bot-list').textContent()) ?? '').includes(refusedName),
      "a refused package is listed among a bot's apps",
    );
  });
}

if (warnedApp) {
  await step('an app with a warning shows it on its card and on the overview', async () => {
    await visit(page, 'apps');
    await page.locator(`[data-app="${warnedApp}"] [data-testid=app-warnings] .note`).first().waitFor({ timeout: 10000 });
    await visit(page, 'overview');
    await page.locator('.note', { hasText: '个应用有提醒' }).filter({ hasText: warnedApp }).waitFor({ timeout: 10000 });
  });
}

await step('statistics draw a chart', async () => {
  await visit(page, 'statistics');
  await page.locator('[data-testid=series-chart] canvas').waitFor({ timeout: 10000 });
});

await step('the overview poll never overlaps itself and nothing threw', async () => {
  await visit(page, 'overview');
  await page.waitForTimeout(3500);
  figure(`overview requests in flight at once: at most ${overviewMaxInFlight}`);
  expect(overviewMaxInFlight <= 1, `${overviewMaxInFlight} overview requests were in flight at once`);
  expect(consoleErrors.length === 0, `page errors: ${consoleErrors.join(' | ')}`);
});

// What each main page shows once it has its data, for the screenshots.
const PAGES = [
  ['overview', (p) => p.getByTestId('overview-metrics').waitFor({ timeout: 10000 })],
  ['bots', (p) => p.locator(`[data-bot="${botId}"] [data-state="running"]`).first().waitFor({ timeout: 10000 })],
  ['apps', (p) => p.getByTestId('app-grid').waitFor({ timeout: 10000 })],
  ['logs', (p) => p.locator('[data-testid=log-box] .log-line').first().waitFor({ timeout: 10000 })],
  ['events', (p) => p.locator('[data-testid=live-events] tbody tr').first().waitFor({ timeout: 10000 })],
  ['statistics', (p) => p.locator('[data-testid=series-chart] canvas').waitFor({ timeout: 10000 })],
  ['settings', (p) => p.getByRole('heading', { name: '设置' }).waitFor({ timeout: 10000 })],
];

async function shootPages(p, suffix) {
  for (const [name, ready] of PAGES) {
    await p.goto(`${base}#/${name}`);
    await ready(p);
    // Let charts and the live log settle.
    await p.waitForTimeout(name === 'logs' || name === 'statistics' ? 800 : 300);
    await shot(p, `${name}${suffix}`);
  }
}

if (shots) {
  await step('screenshots of the main pages', async () => {
    await shootPages(page, '');
  });
}

await step('the phone layout hides the sidebar behind a menu', async () => {
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const p = await phone.newPage();
  await p.goto(`${base}?token=${encodeURIComponent(token)}#/overview`);
  await p.getByTestId('overview-metrics').waitFor({ timeout: 10000 });
  const ms = await p.evaluate(() => performance.getEntriesByName('talvik-overview-rendered')[0]?.startTime ?? performance.now());
  figure(`first render of the overview: ${Math.round(ms)} ms after navigation start (fresh phone context, empty cache, ?token= link)`);
  const box = await p.locator('.sidebar').boundingBox();
  expect(box !== null && box.x + box.width <= 1, 'the sidebar covers the phone screen');
  await p.getByRole('button', { name: '打开导航' }).click();
  await p.locator('.nav-open .sidebar').waitFor();
  await p.keyboard.press('Escape');
  if (shots) {
    await p.reload();
    await p.getByTestId('overview-metrics').waitFor({ timeout: 10000 });
    await shootPages(p, '-phone');
  }
  await phone.close();
});

await step('at phone width the system card keeps each label on one line', async () => {
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const p = await phone.newPage();
  await p.goto(`${base}?token=${encodeURIComponent(token)}#/overview`);
  const cpu = p.locator('.sys-label', { hasText: '处理器' });
  await cpu.waitFor({ timeout: 10000 });
  const box = await cpu.boundingBox();
  // One line of the label's text is about 20 px; a wrapped "N 核" doubles it.
  expect(box !== null && box.height < 28, `the processor label is ${box?.height} px high (wrapped)`);
  await phone.close();
});

await browser.close();
mockServer?.close();
const passed = results.filter((r) => r[1]).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

// kivuro-mcp's views as a host shows them: headless Chromium loads a host
// page (views-host.html) that uses the MCP Apps extension's own host side
// (AppBridge of @modelcontextprotocol/ext-apps) and the SDK's client to call
// a tool on `kivuro-mcp --http` against the sample service, read the tool's
// view, put it in a sandboxed frame of another origin under the default
// policy of the extension, and send it the arguments and the result. What
// the view shows is compared with what kivuro prints for the same question.
//
//   node --test views.test.mjs
//
// Environment: that of sdk.test.mjs, and
//   KIVURO_VIEWS_CHROMIUM  the browser (default /usr/bin/chromium)
//   KIVURO_VIEWS_SHOTS     the folder for the screenshots (default: none taken)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { day, kivuroFails, kivuroSays, lineFrom, server, startSampleService } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromiumPath = process.env.KIVURO_VIEWS_CHROMIUM || '/usr/bin/chromium';
const shots = process.env.KIVURO_VIEWS_SHOTS || '';

// The policy a host applies to a view that declares no domains.
const defaultPolicy =
  "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "media-src 'self' data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'self'";

// A network whose every name is markup that would tell if it ran: it posts
// "pwned" to the host and marks the view's document.
const run = `parent.postMessage('pwned','*');document.documentElement.dataset.pwned=1`;
const hostile = {
  station: `<img src=x onerror="${run}">`,
  other: `<svg onload="${run}"></svg>`,
  route: `<script>${run}</script>`,
  mode: '<i>rail</i>',
  headsign: `<iframe srcdoc="<script>${run}</script>">`,
  feed: 'odpt.Operator:Evil <b onclick=x>分割</b>',
};
const hostileNetwork = `feed|Evil|${hostile.feed}
station|Evil|A|${hostile.station}|あくい|station|35.0000|139.0000
station|Evil|B|${hostile.other}|べつ|station|35.0010|139.0010
line|Evil|${hostile.route}|${hostile.mode}|08:00|09:00|10|${hostile.headsign}|<b>戻り</b>|line
stop|A|0
stop|B|5
`;

async function startMcp(baseURL) {
  const child = spawn(server, ['--http', '127.0.0.1:0'], {
    env: { ...process.env, KIVURO_API_BASE_URL: baseURL },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const m = await lineFrom(child.stderr, /^listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)\n/m, 20000, 'kivuro-mcp --http');
  return { child, url: m[1] };
}

function body(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function listen(srv) {
  srv.listen(0, '127.0.0.1');
  return once(srv, 'listening').then(() => `http://127.0.0.1:${srv.address().port}`);
}

// The test's host: its page and the modules it loads, the servers' MCP
// endpoints on its own origin (kivuro-mcp answers no cross-origin page),
// and, on a second origin, the views' frames with the policy of their
// metadata. Every request that reaches a frame's origin is kept.
async function startHost(mcps) {
  const modules = path.join(here, 'node_modules');
  const frames = new Map();
  const mcpLog = [];
  const sandboxLog = [];
  const host = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://host');
    if (url.pathname === '/host.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(fs.readFileSync(path.join(here, 'views-host.html')));
    }
    if (url.pathname.startsWith('/modules/')) {
      const asked = path.resolve(modules, '.' + decodeURIComponent(url.pathname.slice('/modules'.length)));
      // Some packages import their files without the extension, as bundlers allow.
      const file = [asked, asked + '.js', path.join(asked, 'index.js')].find(
        (f) => fs.existsSync(f) && fs.statSync(f).isFile(),
      );
      if (asked.startsWith(modules + path.sep) && file) {
        res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
        return res.end(fs.readFileSync(file));
      }
    }
    if (url.pathname === '/frames' && req.method === 'POST') {
      const id = String(frames.size + 1);
      frames.set(id, JSON.parse(await body(req)));
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.end(id);
    }
    const m = url.pathname.match(/^\/mcp\/(\w+)$/);
    if (m && mcps[m[1]]) {
      const payload = req.method === 'POST' ? await body(req) : undefined;
      if (payload?.length) mcpLog.push({ service: m[1], message: JSON.parse(payload) });
      const headers = {};
      for (const [k, v] of Object.entries(req.headers)) {
        if (!['host', 'origin', 'referer', 'connection', 'content-length'].includes(k)) headers[k] = v;
      }
      const r = await fetch(mcps[m[1]], { method: req.method, headers, body: payload });
      const out = {};
      r.headers.forEach((v, k) => {
        if (!['content-length', 'transfer-encoding', 'connection', 'keep-alive'].includes(k)) out[k] = v;
      });
      res.writeHead(r.status, out);
      return res.end(Buffer.from(await r.arrayBuffer()));
    }
    res.writeHead(404);
    res.end();
  });
  const sandbox = http.createServer((req, res) => {
    sandboxLog.push(req.url);
    const m = req.url.match(/^\/frame\/(\d+)$/);
    const content = m && frames.get(m[1]);
    if (!content) {
      res.writeHead(404);
      return res.end();
    }
    assert.equal(content._meta?.ui?.csp, undefined, 'a view that declares domains: the test would need their policy');
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': defaultPolicy });
    res.end(content.text);
  });
  const [hostURL, sandboxURL] = await Promise.all([listen(host), listen(sandbox)]);
  return {
    page: `${hostURL}/host.html?sandbox=${encodeURIComponent(sandboxURL)}`,
    mcpLog,
    sandboxLog,
    close() {
      for (const s of [host, sandbox]) {
        s.closeAllConnections();
        s.close();
      }
    },
  };
}

// The rows of a board as kivuro departures prints them.
function boardLines(frame) {
  return frame.$$eval('tr.departure', (rows) =>
    rows
      .map((tr) => {
        const t = (s) => tr.querySelector(s)?.textContent ?? null;
        return `${t('td.time')}\t${t('.mode')}\t${t('.route')}${t('.headsign') === null ? '' : ' -> ' + t('.headsign')}\n`;
      })
      .join(''),
  );
}

// A plan as kivuro plan prints it, and its notice.
function planText(frame) {
  return frame.evaluate(() => {
    const t = (root, s) => root.querySelector(s)?.textContent ?? '';
    // The white space the program trims.
    const space = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
    const trim = (s) => s.replace(new RegExp(`^${space}+|${space}+$`, 'g'), '');
    let out = `${t(document, '.from-name')} -> ${t(document, '.to-name')} (${t(document, '.plan-type')}, ${t(document, '.timezone')})\n`;
    for (const j of document.querySelectorAll('.journey')) {
      out += `\n#${t(j, '.no')} ${t(j, '.times .dep')}-${t(j, '.times .arr')}  ${t(j, '.duration')}  ${t(j, '.transfers')}\n`;
      for (const leg of j.querySelectorAll('.leg')) {
        const what = leg.classList.contains('walk') ? t(leg, '.mode') : trim(`${t(leg, '.route')} ${t(leg, '.headsign')}`);
        out += `  ${t(leg, '.leg-dep')}-${t(leg, '.leg-arr')}  ${what}  ${t(leg, '.leg-from')} -> ${t(leg, '.leg-to')}\n`;
      }
    }
    return { text: out, notice: t(document, '.notice') };
  });
}

async function waitFor(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) assert.fail(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const browserArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

describe('kivuro-mcp views in a browser', { timeout: 240000 }, () => {
  let sample, evil, mcp, evilMcp, host, browser, page, dataDir;
  const viewRequests = [];
  const policyViolations = [];
  const pageErrors = [];

  before(async () => {
    dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivuro-views-'));
    const network = path.join(dataDir, 'network.txt');
    fs.writeFileSync(network, hostileNetwork);
    [sample, evil] = await Promise.all([startSampleService(), startSampleService(network)]);
    [mcp, evilMcp] = await Promise.all([startMcp(sample.url), startMcp(evil.url)]);
    host = await startHost({ sample: mcp.url, hostile: evilMcp.url });
    // Playwright gives the browser a fresh profile of its own.
    browser = await chromium.launch({ executablePath: chromiumPath, args: browserArgs });
    const context = await browser.newContext({ viewport: { width: 420, height: 900 }, deviceScaleFactor: 1 });
    page = await context.newPage();
    page.on('request', (r) => {
      if (r.frame() === page.mainFrame()) return;
      // A view's own document is the one request its frame may make.
      if (r.isNavigationRequest() && /\/frame\/\d+$/.test(r.url())) return;
      viewRequests.push(r.url());
    });
    page.on('console', (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) policyViolations.push(m.text());
    });
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.page);
    await page.waitForFunction(() => window.ready === true);
  });

  after(async () => {
    await browser?.close();
    host?.close();
    for (const p of [mcp, evilMcp, sample, evil]) p?.child.kill();
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  // Opens the tool's view; returns what the host got and the view's frame.
  async function open(options) {
    const opened = await page.evaluate((o) => window.openView(o), options);
    const iframe = await page.$(`iframe[name="view-${opened.frameId}"]`);
    return { ...opened, iframe, frame: await iframe.contentFrame() };
  }

  const bridge = (frameId, call, arg) =>
    page.evaluate(([id, c, a]) => window.views.get(id).bridge[c](a), [frameId, call, arg]);

  const boards = [
    [{ station: '渋谷', date: day, time: '08:00', limit: 6 }, ['departures', '渋谷', '--date', day, '--time', '08:00', '--limit', '6']],
    [{ station: '渋谷', date: day, time: '24:40', limit: 3 }, ['departures', '渋谷', '--date', day, '--time', '24:40', '--limit', '3']],
    [{ station: 'geo:35.6580,139.7016', date: day, time: '23:50', limit: 5 },
      ['departures', 'geo:35.6580,139.7016', '--date', day, '--time', '23:50', '--limit', '5']],
  ];
  for (const [args, cli] of boards) {
    test(`the board of ${JSON.stringify(args)} has the rows of kivuro ${cli.join(' ')}`, async () => {
      const want = await kivuroSays(cli, sample.url);
      const v = await open({ service: 'sample', tool: 'departure_board', args, theme: 'light' });
      await v.frame.waitForSelector('table.departures');
      assert.equal(await boardLines(v.frame), want.stdout);
      const station = v.result.structuredContent.resolved?.station;
      assert.equal(await v.frame.textContent('h1'), station ? station.name : want.json.stationId);
      if (station) assert.equal(await v.frame.textContent('.operator'), 'JR東日本');
      assert.equal(await v.frame.getAttribute('html', 'lang'), 'ja');
    });
  }

  const plans = [
    [{ from: '渋谷', to: '東京', date: day, time: '08:00' }, ['plan', '渋谷', '東京', '--date', day, '--time', '08:00']],
    [{ from: '渋谷', to: '横浜', date: day, time: '09:00', type: 'arrival', num: 1 },
      ['plan', '渋谷', '横浜', '--date', day, '--time', '09:00', '--type', 'arrival', '--num', '1']],
    [{ from: '池袋', to: '品川', date: day, type: 'last' }, ['plan', '池袋', '品川', '--date', day, '--type', 'last']],
    [{ from: 'geo:0,0', to: 'geo:0.001,0.001', date: day, time: '10:00' },
      ['plan', 'geo:0,0', 'geo:0.001,0.001', '--date', day, '--time', '10:00']],
  ];
  for (const [args, cli] of plans) {
    test(`the journey of ${JSON.stringify(args)} says what kivuro ${cli.join(' ')} says`, async () => {
      const want = await kivuroSays(cli, sample.url);
      const v = await open({ service: 'sample', tool: 'plan_journey', args, theme: 'light' });
      await v.frame.waitForSelector('ol.journeys');
      const got = await planText(v.frame);
      assert.equal(got.text, want.stdout);
      // The walk-only notice where kivuro gives it, on standard error.
      assert.equal(got.notice, want.stderr.trimEnd());
    });
  }

  // The rules the views share with kivuro, run in a view: the cases of
  // labels_test.cpp that a service could send (JavaScript numbers hold
  // service seconds exactly, not the extremes of 64 bits).
  test("the view's labels and times follow kivuro's rules", async () => {
    const p = 'odpt.Operator:';
    const cases = [
      ['feedLabel', p + 'JR-East 分割3', 'JR東日本'], ['feedLabel', p + 'Tobu   分割12  ', '東武'],
      ['feedLabel', p + 'Toei 分割', '都営 分割'], ['feedLabel', p + 'Toei 分割３', '都営 分割３'],
      ['feedLabel', p + 'Toei 分割2 北', '都営 分割2 北'], ['feedLabel', p + 'Keio \u3000高尾線\u3000', '京王 高尾線'],
      ['feedLabel', p + 'Keio\u3000分割1', 'Keio\u3000分割1'], ['feedLabel', p + 'Foo Bar', 'Foo Bar'],
      ['feedLabel', p + 'jr-east', 'jr-east'], ['feedLabel', p + ' JR-East', ' JR-East'], ['feedLabel', p, ''],
      ['feedLabel', 'ODPT.Operator:Toei', 'ODPT.Operator:Toei'], ['feedLabel', p + 'MIR 分割0\n', 'つくばエクスプレス'],
      ['feedLabel', p + 'TokyoMetro \t分割1 \t', '東京メトロ'], ['feedLabel', p + 'toString', 'toString'],
      ['modeLabel', 'bus', 'バス'], ['modeLabel', 'Bus', 'Bus'], ['modeLabel', ' bus', ' bus'],
      ['modeLabel', 'constructor', 'constructor'], ['modeLabel', '', ''],
      ['planTypeLabel', 'last', '終電'], ['planTypeLabel', 'Departure', 'Departure'],
      ['clock', 0, '00:00'], ['clock', 59, '00:00'], ['clock', 3599, '00:59'], ['clock', 86399, '23:59'],
      ['clock', 86400, '00:00(+1d)'], ['clock', 190800, '05:00(+2d)'], ['clock', 1000000, '13:46(+11d)'],
      ['clock', -1, '23:59(-1d)'], ['clock', -86400, '00:00(-1d)'], ['clock', -86401, '23:59(-2d)'],
      ['minutes', 1560, 26], ['minutes', 59, 0], ['minutes', -30, 0], ['minutes', -90, -1],
      ['trimSpace', ' \u3000\u0085a b\u2009', 'a b'], ['trimSpace', '\ufeffa', '\ufeffa'],
    ];
    const v = await open({ service: 'sample', tool: 'plan_journey', args: { from: 'geo:0,0', to: 'geo:0.001,0.001' } });
    await v.frame.waitForSelector('ol.journeys');
    const got = await v.frame.evaluate(
      (rows) =>
        rows.map(([fn, arg]) => {
          if (fn !== 'clock') return globalThis[fn](arg);
          const { hm, day } = clockParts(arg);
          return hm + day;
        }),
      cases,
    );
    assert.deepEqual(
      cases.map(([fn, arg], i) => [fn, arg, got[i]]),
      cases.map(([fn, arg, want]) => [fn, arg, want]),
    );
  });

  test('the handshake, the sizes and the end', async () => {
    const v = await open({ service: 'sample', tool: 'departure_board', args: { station: '新宿', date: day, time: '08:00', limit: 2 } });
    await v.frame.waitForSelector('table.departures');
    assert.equal(v.appInfo.name, 'kivuro-departure-board');
    assert.match(v.appInfo.version, /^\d+\.\d+\.\d+$/);
    // Nothing before ui/initialize, then the initialized notification, and
    // only then sizes.
    const sent = await page.evaluate(
      (name) => window.fromViews.filter((m) => m.frame === name && m.method).map((m) => [m.method, m.params]),
      `view-${v.frameId}`,
    );
    assert.deepEqual(sent.slice(0, 3).map(([method]) => method),
      ['ui/initialize', 'ui/notifications/initialized', 'ui/notifications/size-changed']);
    assert.equal(sent[0][1].protocolVersion, '2026-01-26');
    assert.deepEqual(sent[0][1].appInfo, v.appInfo);
    // The frame has the height the view last reported, which is its content's.
    const { sizes, height } = await waitFor('a size after the result', async () => {
      const s = await page.evaluate((id) => window.views.get(id).sizes, v.frameId);
      const h = await v.frame.evaluate(() => Math.ceil(document.documentElement.getBoundingClientRect().height));
      return s.length && s.at(-1).height === h && { sizes: s, height: h };
    });
    assert.ok(height > 100, `height ${height}`);
    assert.equal((await v.iframe.boundingBox()).height, sizes.at(-1).height);
    assert.deepEqual(await bridge(v.frameId, 'teardownResource', { reason: 'test' }), {});
  });

  test('an error result shows the error kivuro prints', async () => {
    const want = await kivuroFails(['departures', '存在しない駅'], sample.url);
    const v = await open({ service: 'sample', tool: 'departure_board', args: { station: '存在しない駅' } });
    assert.equal(v.result.isError, true);
    await v.frame.waitForSelector('.error');
    assert.equal(await v.frame.textContent('.error .title'), '発車案内を表示できません');
    assert.equal(await v.frame.textContent('.error .text'), want);
    const plan = await open({ service: 'sample', tool: 'plan_journey', args: { from: '渋谷', to: '存在しない駅' } });
    await plan.frame.waitForSelector('.error');
    assert.equal(await plan.frame.textContent('.error .title'), '経路を表示できません');
  });

  test('the arguments while waiting, then a cancellation', async () => {
    const v = await open({ service: 'sample', tool: 'departure_board', args: { station: '渋谷', time: '08:00' }, send: false });
    await waitFor('the arguments', async () => (await v.frame.textContent('#view')).includes('渋谷 08:00'));
    await bridge(v.frameId, 'sendToolCancelled', { reason: '利用者が取り消しました' });
    await v.frame.waitForSelector('.error');
    assert.equal(await v.frame.textContent('.error'), '取り消されました利用者が取り消しました');
  });

  test('refresh calls departure_board through the host', async () => {
    const args = { station: '渋谷', date: day, time: '08:00', limit: 3 };
    const v = await open({ service: 'sample', tool: 'departure_board', args });
    await v.frame.waitForSelector('button.refresh');
    const before = await boardLines(v.frame);
    const calls = () => host.mcpLog.filter((e) => e.message.method === 'tools/call').length;
    const n = calls();
    await v.frame.click('button.refresh');
    await waitFor('the call', async () => calls() === n + 1);
    const last = host.mcpLog.filter((e) => e.message.method === 'tools/call').at(-1).message.params;
    assert.deepEqual([last.name, last.arguments], ['departure_board', args]);
    await v.frame.waitForSelector('button.refresh:not([disabled])');
    assert.equal(await boardLines(v.frame), before);
  });

  test('service text is shown as text and runs nothing', async () => {
    const board = await open({ service: 'hostile', tool: 'departure_board', args: { station: 'あくい', date: day, time: '08:00', limit: 2 } });
    await board.frame.waitForSelector('table.departures');
    assert.equal(await board.frame.textContent('h1'), hostile.station);
    assert.equal(await board.frame.textContent('.operator'), 'Evil <b onclick=x>分割</b>');
    const want = await kivuroSays(['departures', 'あくい', '--date', day, '--time', '08:00', '--limit', '2'], evil.url);
    assert.equal(await boardLines(board.frame), want.stdout);
    assert.match(want.stdout, /<script>/);
    const plan = await open({ service: 'hostile', tool: 'plan_journey', args: { from: 'あくい', to: 'べつ', date: day, time: '08:00' } });
    await plan.frame.waitForSelector('ol.journeys');
    const wantPlan = await kivuroSays(['plan', 'あくい', 'べつ', '--date', day, '--time', '08:00'], evil.url);
    assert.equal((await planText(plan.frame)).text, wantPlan.stdout);
    // Long enough for an image's error or a frame's load to have come.
    await new Promise((r) => setTimeout(r, 500));
    for (const v of [board, plan]) {
      const dom = await v.frame.evaluate(() => ({
        marked: document.documentElement.dataset.pwned ?? null,
        foreign: document.querySelectorAll('img, svg, iframe, b, i').length,
        scripts: document.scripts.length,
      }));
      assert.deepEqual(dom, { marked: null, foreign: 0, scripts: 1 });
    }
    assert.deepEqual(await page.evaluate(() => window.pwned), []);
  });

  test('320 px wide: nothing wider than the frame', async () => {
    const views = [
      { service: 'sample', tool: 'departure_board', args: { station: 'geo:35.6580,139.7016', date: day, time: '24:40', limit: 3 } },
      { service: 'sample', tool: 'plan_journey', args: { from: '吉祥寺', to: '表参道', date: day, time: '08:00', num: 1 } },
      { service: 'hostile', tool: 'departure_board', args: { station: 'あくい', date: day, time: '08:00', limit: 2 } },
    ];
    for (const options of views) {
      const v = await open(options);
      await v.frame.waitForSelector('table.departures, ol.journeys');
      await v.iframe.evaluate((f) => (f.style.width = '320px'));
      const widths = await waitFor('the narrow frame', () =>
        v.frame.evaluate(() => {
          const root = document.documentElement;
          return root.clientWidth === 320 && { client: root.clientWidth, scroll: root.scrollWidth };
        }),
      );
      assert.equal(widths.scroll, widths.client, `${v.uri} overflows at 320 px`);
    }
  });

  test('the theme and the standard variables of the host', async () => {
    const v = await open({ service: 'sample', tool: 'departure_board', args: { station: '渋谷', date: day, time: '08:00', limit: 3 }, theme: 'light' });
    await v.frame.waitForSelector('table.departures');
    const colours = () =>
      v.frame.evaluate(() => {
        const of = (s) => getComputedStyle(document.querySelector(s));
        return { background: of('body').backgroundColor, text: of('body').color, clock: of('td.time').color };
      });
    const light = await colours();
    await bridge(v.frameId, 'sendHostContextChange', { theme: 'dark' });
    const dark = await waitFor('dark colours', async () => {
      const c = await colours();
      return c.background !== light.background && c;
    });
    assert.notEqual(dark.text, light.text);
    assert.notEqual(dark.clock, light.clock);
    await bridge(v.frameId, 'sendHostContextChange', { theme: 'light' });
    await waitFor('light again', async () => (await colours()).background === light.background);

    // The host's own variables win over the view's defaults.
    const styled = await open({
      service: 'sample', tool: 'departure_board', args: { station: '渋谷', date: day, time: '08:00', limit: 1 },
      theme: 'dark', variables: { '--color-background-primary': 'rgb(1, 2, 3)', '--color-text-primary': 'rgb(250, 240, 230)' },
    });
    await styled.frame.waitForSelector('table.departures');
    assert.deepEqual(
      await styled.frame.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color]),
      ['rgb(1, 2, 3)', 'rgb(250, 240, 230)'],
    );
  });

  test('screenshots of the sample service, light and dark', { skip: !shots && 'KIVURO_VIEWS_SHOTS is not set' }, async () => {
    const pictures = [
      ['departure-board', 'departure_board', { station: '新宿', date: day, time: '08:00', limit: 6 }, 'table.departures'],
      ['journey', 'plan_journey', { from: '吉祥寺', to: '表参道', date: day, time: '08:00', num: 1 }, 'ol.journeys'],
    ];
    for (const [name, tool, args, ready] of pictures) {
      for (const theme of ['light', 'dark']) {
        // Alone in the page.
        await page.evaluate(() => document.querySelectorAll('iframe').forEach((f) => f.remove()));
        const v = await open({ service: 'sample', tool, args, theme });
        await v.frame.waitForSelector(ready);
        await waitFor('the frame fitted to the view', async () => {
          const h = await v.frame.evaluate(() => Math.ceil(document.documentElement.getBoundingClientRect().height));
          return (await v.iframe.boundingBox()).height === h;
        });
        // Two frames drawn since.
        await v.frame.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const file = path.join(shots, `view-${name}-${theme}.png`);
        await v.iframe.screenshot({ path: file });
        assert.ok(fs.statSync(file).size < 100 * 1024, `${file} is small`);
      }
    }
  });

  // Last: what every view above did on the network and in the console.
  test('no view asked for anything, and the policy refused nothing', () => {
    assert.deepEqual(viewRequests, []);
    assert.deepEqual(host.sandboxLog.filter((u) => !/^\/frame\/\d+$/.test(u)), []);
    assert.deepEqual(policyViolations, []);
    assert.deepEqual(pageErrors, []);
  });
});

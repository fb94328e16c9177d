// What the SDK tests of kivuro-mcp share, whichever SDK drives it: the
// programs from the environment (see sdk.test.mjs), the sample service, and
// the questions with kivuro's own answers to compare with.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import http from 'node:http';
import { once } from 'node:events';
import { promisify } from 'node:util';

const run = promisify(execFile);

export function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (see the head of sdk.test.mjs)`);
  return v;
}
export const server = need('KIVURO_MCP');
export const wrapper = process.env.KIVURO_MCP_WRAPPER || '';
export const kivuro = need('KIVURO');
export const sampleService = need('KIVURO_SAMPLE_SERVICE');
export const transports = (process.env.KIVURO_MCP_TRANSPORTS || 'stdio,http').split(',');

export function command(args) {
  return wrapper ? { command: wrapper, args: [server, ...args] } : { command: server, args };
}

// Waits for a line matching re on a child's stream; fails after ms.
export function lineFrom(stream, re, ms, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no line like ${re} within ${ms} ms; got ${JSON.stringify(seen)}`)), ms);
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      seen += chunk;
      const m = seen.match(re);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
  });
}

// dataFile: a network of the service's format in place of its own.
export async function startSampleService(dataFile) {
  const child = spawn(sampleService, dataFile ? ['0', dataFile] : ['0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const m = await lineFrom(child.stdout, /^listening on 127\.0\.0\.1:(\d+)$/m, 10000, 'sample service');
  return { child, url: `http://127.0.0.1:${m[1]}` };
}

// A service that takes every request and never answers: a call to it runs
// until something ends its transfer, which the service sees as a closed
// connection.
export async function startHangingService() {
  const events = [];
  const srv = http.createServer((req) => {
    events.push({ what: 'request', url: req.url, at: performance.now() });
    req.socket.on('close', () => events.push({ what: 'closed', at: performance.now() }));
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    events,
    async waitFor(what, ms) {
      const end = performance.now() + ms;
      while (performance.now() < end) {
        const e = events.find((x) => x.what === what);
        if (e) return e;
        await new Promise((r) => setTimeout(r, 10));
      }
      return undefined;
    },
    close() {
      srv.closeAllConnections();
      srv.close();
    },
  };
}

// The SDK starts a stdio server with a few variables only (PATH, HOME and
// the like); Wine and the locale under test are passed on as well.
export const passedOn = ['LANG', 'LC_ALL', 'WINEPREFIX', 'WINEDEBUG', 'WINEDLLOVERRIDES', 'WINESERVER'];

// What kivuro prints for the same question: stdout, stderr and --json.
export async function kivuroSays(args, baseURL) {
  const env = { ...process.env, KIVURO_API_BASE_URL: baseURL };
  const text = await run(kivuro, args, { env, encoding: 'utf8' });
  const json = await run(kivuro, [...args, '--json'], { env, encoding: 'utf8' });
  return { stdout: text.stdout, stderr: text.stderr, json: JSON.parse(json.stdout) };
}

export async function kivuroFails(args, baseURL) {
  const env = { ...process.env, KIVURO_API_BASE_URL: baseURL };
  try {
    await run(kivuro, args, { env, encoding: 'utf8' });
  } catch (e) {
    assert.equal(e.code, 1, `kivuro ${args.join(' ')}: status`);
    const m = e.stderr.match(/^エラー: (.*)\n$/s);
    assert.ok(m, `kivuro ${args.join(' ')}: stderr ${JSON.stringify(e.stderr)}`);
    return m[1];
  }
  assert.fail(`kivuro ${args.join(' ')} succeeded`);
}

export const day = '20250401';
// tool | arguments | the same question to kivuro | whether `resolved` is there
export const calls = [
  ['suggest_stations', { query: '渋谷' }, ['suggest', '渋谷'], false],
  ['suggest_stations', { query: 'しぶや', limit: 2 }, ['suggest', 'しぶや', '--limit', '2'], false],
  ['departure_board', { station: '渋谷', date: day, time: '24:40', limit: 2 },
    ['departures', '渋谷', '--date', day, '--time', '24:40', '--limit', '2'], true],
  ['departure_board', { station: 'geo:35.6580,139.7016', date: day, time: '08:00:30', limit: 3 },
    ['departures', 'geo:35.6580,139.7016', '--date', day, '--time', '08:00:30', '--limit', '3'], false],
  ['departure_board', { station: '新宿', date: day, time: '08:00' },
    ['departures', '新宿', '--date', day, '--time', '08:00'], true],
  ['plan_journey', { from: '渋谷', to: '東京', date: day, time: '08:00' },
    ['plan', '渋谷', '東京', '--date', day, '--time', '08:00'], true],
  ['plan_journey', { from: '渋谷', to: '横浜', date: day, time: '09:00', type: 'arrival', num: 1 },
    ['plan', '渋谷', '横浜', '--date', day, '--time', '09:00', '--type', 'arrival', '--num', '1'], true],
  ['plan_journey', { from: '池袋', to: '品川', date: day, type: 'last' },
    ['plan', '池袋', '品川', '--date', day, '--type', 'last'], true],
];

// What assistants show of the server and its tools, the same in either era:
// the server's title and its icons (PNGs for light and dark backgrounds),
// and each tool's title and all four hints, stated.
export function assertPresented(info, tools) {
  assert.ok(info?.title, `serverInfo.title: ${JSON.stringify(info)}`);
  assert.deepEqual(info.icons?.map((i) => [i.theme, i.mimeType, i.sizes]),
    [['light', 'image/png', ['64x64']], ['dark', 'image/png', ['64x64']]]);
  // The Base64 of a PNG begins with that of its signature.
  for (const i of info.icons) assert.match(i.src, /^data:image\/png;base64,iVBORw0KGgo[A-Za-z0-9+/]+=*$/);
  for (const t of tools) {
    const hints = { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true };
    assert.deepEqual(t.annotations, { title: t.title, ...hints }, t.name);
  }
}

// The Windows build is started through Wine, whose first start is slow.
export const slow = wrapper ? 120000 : 30000;

// What kivuro prints after "エラー: " comes back as a tool result.
export const failures = [
  ['unknown station', 'departure_board', { station: '存在しない駅' }, ['departures', '存在しない駅']],
  ['service says 400', 'departure_board', { station: '渋谷', time: '25:99' }, ['departures', '渋谷', '--time', '25:99']],
  ['unknown destination', 'plan_journey', { from: '渋谷', to: '存在しない駅' }, ['plan', '渋谷', '存在しない駅']],
];
export const badArguments = [
  ['missing query', 'suggest_stations', {}, 'query'],
  ['limit not an integer', 'suggest_stations', { query: '渋谷', limit: 'ten' }, 'limit'],
  ['station a number', 'departure_board', { station: 5 }, 'station'],
  ['type outside the four', 'plan_journey', { from: '渋谷', to: '東京', type: 'soon' }, 'type'],
  ['missing to', 'plan_journey', { from: '渋谷' }, 'to'],
];

// The views kivuro-mcp serves, and the tool whose result each shows.
export const views = [
  ['ui://kivuro/departure-board', 'departure_board'],
  ['ui://kivuro/journey', 'plan_journey'],
];

// The views as a client of either SDK sees them: listed, named by their
// tools, read whole; an unknown one is error -32602. The SDK checks each
// result against its schema.
export async function checkViews(client, isInvalidParams) {
  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => [r.uri, r.mimeType]), views.map(([uri]) => [uri, 'text/html;profile=mcp-app']));
  const { tools } = await client.listTools();
  for (const t of tools) {
    assert.equal(t._meta?.ui?.resourceUri, views.find(([, tool]) => tool === t.name)?.[0], `${t.name} names its view`);
  }
  for (const r of resources) {
    const { contents } = await client.readResource({ uri: r.uri });
    assert.equal(contents.length, 1);
    assert.equal(contents[0].uri, r.uri);
    assert.equal(contents[0].mimeType, 'text/html;profile=mcp-app');
    assert.match(contents[0].text, /^<!DOCTYPE html>\n<html lang="ja">[^]*<\/html>\n$/);
    assert.equal(Buffer.byteLength(contents[0].text), r.size, `${r.uri} size`);
    assert.equal(contents[0]._meta?.ui?.prefersBorder, true);
  }
  await assert.rejects(client.readResource({ uri: 'ui://kivuro/none' }), (e) => {
    assert.ok(isInvalidParams(e), String(e));
    return true;
  });
}

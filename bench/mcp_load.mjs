// Load for bench/mcp.sh: N clients at once ask the same questions, either as
// tool calls to `kivuro-mcp --http` or as `kivuro` processes, and the time
// of every question is kept. Prints one JSON line:
//   {"calls":…, "seconds":…, "perSecond":…, "p50Ms":…, "p99Ms":…, "failures":…}
//
//   node mcp_load.mjs mcp URL CLIENTS CALLS
//   node mcp_load.mjs cli KIVURO CLIENTS CALLS      (KIVURO_API_BASE_URL set)
//
// The questions go round the three tools; the date and time are fixed, so
// every answer is the same work.
import { execFile } from 'node:child_process';
import http from 'node:http';

const [mode, target, clientsArg, callsArg] = process.argv.slice(2);
const clients = Number(clientsArg);
const calls = Number(callsArg);
if (!['mcp', 'cli'].includes(mode) || !target || !(clients > 0) || !(calls > 0)) {
  console.error('usage: node mcp_load.mjs mcp URL|cli KIVURO CLIENTS CALLS');
  process.exit(2);
}

const questions = [
  ['suggest_stations', { query: '渋谷' }, ['suggest', '渋谷']],
  ['departure_board', { station: '渋谷', date: '20250401', time: '08:00', limit: 20 },
    ['departures', '渋谷', '--date', '20250401', '--time', '08:00', '--limit', '20']],
  ['plan_journey', { from: '新宿', to: '東京', date: '20250401', time: '08:00' },
    ['plan', '新宿', '東京', '--date', '20250401', '--time', '08:00']],
];

const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
const url = mode === 'mcp' ? new URL(target) : null;

function post(body) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = http.request(url, {
      method: 'POST',
      agent,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'MCP-Protocol-Version': '2025-11-25',
        'Content-Length': data.length,
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode !== 200) return reject(new Error(`HTTP ${res.statusCode}: ${text}`));
        resolve(JSON.parse(text));
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

let id = 0;
async function toolCall(i) {
  const [name, args] = questions[i % questions.length];
  const answer = await post({ jsonrpc: '2.0', id: ++id, method: 'tools/call', params: { name, arguments: args } });
  if (answer.error || answer.result?.isError) throw new Error(JSON.stringify(answer.error ?? answer.result.content));
}

function processCall(i) {
  const args = questions[i % questions.length][2];
  return new Promise((resolve, reject) => {
    execFile(target, args, { encoding: 'utf8' }, (err, stdout, stderr) => (err ? reject(new Error(stderr || String(err))) : resolve()));
  });
}

if (mode === 'mcp') {
  await post({
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'kivuro-bench', version: '1' } },
  });
}

const times = [];
let failures = 0;
let firstFailure = '';
let next = 0;
const one = mode === 'mcp' ? toolCall : processCall;
async function worker() {
  for (;;) {
    const i = next++;
    if (i >= calls) return;
    const t0 = performance.now();
    try {
      await one(i);
      times.push(performance.now() - t0);
    } catch (e) {
      failures++;
      firstFailure ||= String(e.message).slice(0, 300);
    }
  }
}
const start = performance.now();
await Promise.all(Array.from({ length: clients }, worker));
const seconds = (performance.now() - start) / 1000;
times.sort((a, b) => a - b);
const pct = (p) => (times.length ? times[Math.min(times.length - 1, Math.ceil((p / 100) * times.length) - 1)] : NaN);
console.log(JSON.stringify({
  calls: times.length,
  seconds: +seconds.toFixed(3),
  perSecond: +(times.length / seconds).toFixed(1),
  p50Ms: +pct(50).toFixed(2),
  p99Ms: +pct(99).toFixed(2),
  failures,
  ...(failures ? { firstFailure } : {}),
}));
agent.destroy();

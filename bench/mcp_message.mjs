// The memory that hostile messages cost `kivuro-mcp --http`: for each shape
// of a 1 MiB modern tools/call whose params are packed with tiny values, a
// fresh server is sent 1 and then 8 of them at once, and its peak resident
// memory (VmHWM) is read before and after, with its resident memory once
// they are answered; then the same again, which must find the memory the
// first round left to be reused, not add to it. Prints a Markdown table.
//
//   node bench/mcp_message.mjs [KIVURO_MCP]     (default: build-release/kivuro-mcp)
//
// Everything runs on 127.0.0.1; no service is asked (every message is
// refused or answered before a tool runs).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const binary = process.argv[2] ?? join(root, 'build-release', 'kivuro-mcp');
const size = 1 << 20; // the transport's largest body

const head = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"departure_board",' +
  '"arguments":{"station":"x:1"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",' +
  '"io.modelcontextprotocol/clientCapabilities":{}},"x":';
const tail = '}}';
// A list of one unit repeated to fill the body.
function filled(unit) {
  const room = size - head.length - tail.length - 2;
  const n = Math.floor((room + 1) / (unit.length + 1));
  return head + '[' + Array(n).fill(unit).join(',') + ']' + tail;
}
function keys() {
  const parts = [];
  let used = head.length + tail.length + 2;
  for (let i = 0; ; i++) {
    const p = `"${i.toString(16)}":0`;
    if (used + p.length + 1 > size) break;
    parts.push(p);
    used += p.length + 1;
  }
  return head + '{' + parts.join(',') + '}' + tail;
}
const shapes = [
  ['524,000 zeros', filled('0')],
  ['empty strings', filled('""')],
  ['empty objects', filled('{}')],
  ['one-member objects', filled('{"a":0}')],
  ['keys of one object', keys()],
];

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { hwm: kib('VmHWM'), rss: kib('VmRSS') };
}

function start() {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--http', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => {
      err += c;
      const m = err.match(/listening on (http:\/\/\S+)/);
      if (m) resolve({ child, url: new URL(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`kivuro-mcp ended (${code}): ${err}`)));
  });
}

function post(url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST',
      agent: false,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'MCP-Protocol-Version': '2026-07-28',
        'Mcp-Method': 'tools/call',
        'Mcp-Name': 'departure_board',
        'Content-Length': Buffer.byteLength(body),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const mib = (kib) => (kib / 1024).toFixed(1);
console.log('| message | at once | peak RSS before → after (MiB) | RSS afterwards (MiB) | peak after a second round (MiB) | answer |');
console.log('|---|---|---|---|---|---|');
for (const [name, body] of shapes) {
  for (const n of [1, 8]) {
    const { child, url } = await start();
    const before = status(child.pid);
    const answers = await Promise.all(Array.from({ length: n }, () => post(url, body)));
    const after = status(child.pid);
    await Promise.all(Array.from({ length: n }, () => post(url, body)));
    const again = status(child.pid);
    const first = answers[0];
    const said = first.body.match(/"message":"([^"]*)"/)?.[1] ?? first.body.slice(0, 60);
    console.log(`| ${name} (${body.length} bytes) | ${n} | ${mib(before.hwm)} → ${mib(after.hwm)} | ` +
      `${mib(after.rss)} | ${mib(again.hwm)} | ${first.status} ${said} |`);
    child.kill();
    await new Promise((r) => child.on('exit', r));
  }
}

// Writes the manifest.json of one MCP bundle to standard output:
// manifest.base.json here, completed with what the server itself says of
// its name, title, version and tools, so that the bundle cannot describe
// another server than the one it carries.
//
//   node manifest.mjs linux|win32 PROGRAM
//
// PROGRAM is a kivuro-mcp that runs on this machine, built from the same
// source as the one the bundle carries (for win32, the Linux build).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

// platform: the file the bundle carries. The command is the same in every
// manifest (${__dirname}/server/kivuro-mcp, and the .exe on Windows through
// the win32 override); only the platform and its file differ.
const platforms = {
  linux: 'server/kivuro-mcp',
  win32: 'server/kivuro-mcp.exe',
};

// The answers of a kivuro-mcp to requests of revision 2026-07-28, by id.
async function ask(program, methods) {
  const meta = {
    'io.modelcontextprotocol/protocolVersion': '2026-07-28',
    'io.modelcontextprotocol/clientCapabilities': {},
  };
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (s) => (out += s));
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${program} exited with ${code}`))));
  });
  // At the end of its input the server answers what it has read and exits.
  const requests = methods.map((method, id) => JSON.stringify({ jsonrpc: '2.0', id, method, params: { _meta: meta } }));
  child.stdin.end(requests.map((r) => r + '\n').join(''));
  await exited;
  const answers = [];
  for (const line of out.split('\n').filter(Boolean)) {
    const a = JSON.parse(line);
    if (!a.result) throw new Error(`${program}: ${methods[a.id]}: ${line}`);
    answers[a.id] = a.result;
  }
  return answers;
}

async function main([platform, program]) {
  if (!(platform in platforms) || !program) {
    console.error('usage: node manifest.mjs linux|win32 PROGRAM');
    process.exit(2);
  }
  const [discover, list] = await ask(program, ['server/discover', 'tools/list']);
  const info = discover._meta['io.modelcontextprotocol/serverInfo'];
  const base = JSON.parse(readFileSync(new URL('manifest.base.json', import.meta.url), 'utf8'));
  // The order of a manifest written by hand: who, then what it runs.
  const manifest = {
    manifest_version: base.manifest_version,
    name: base.name,
    display_name: info.title,
    version: info.version,
    ...base,
    server: { ...base.server, entry_point: platforms[platform] },
    tools: list.tools.map((t) => ({ name: t.name, description: t.description })),
    compatibility: { platforms: [platform] },
  };
  process.stdout.write(JSON.stringify(manifest, null, 2) + '\n');
}

await main(process.argv.slice(2));

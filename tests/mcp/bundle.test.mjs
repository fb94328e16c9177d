// An MCP bundle of kivuro-mcp as a desktop assistant installs it: unpacked
// into an empty folder by the mcpb library, its manifest checked by `mcpb
// validate`, and the server started by the command line that the library
// makes of the manifest (${__dirname} and the user's settings filled in, the
// win32 override on Windows), then driven by the SDK's v2 client at revision
// 2026-07-28 against the sample service: every tool answers with kivuro's
// text. Run by packaging/mcpb/test.sh, which sets, besides the variables of
// sdk.test.mjs:
//
//   KIVURO_MCP            the .mcpb file (the server under test)
//   KIVURO_MCPB_PLATFORM  linux or win32: the platform it is for
//   KIVURO_MCPB_TOOLS     packaging/mcpb/node_modules, where the mcpb library is
//
//   node --test bundle.test.mjs
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import { calls, kivuroSays, need, passedOn, server as bundle, slow, startSampleService, wrapper } from './common.mjs';

const platform = need('KIVURO_MCPB_PLATFORM');
const mcpbModules = need('KIVURO_MCPB_TOOLS');
const mcpb = await import(pathToFileURL(join(mcpbModules, '@anthropic-ai/mcpb/dist/index.js')).href);
const run = promisify(execFile);

const exe = platform === 'win32' ? 'kivuro-mcp.exe' : 'kivuro-mcp';
// What a bundle needs, and all that it may hold.
const contents = [
  'LICENSE.txt', 'NOTICES.txt', 'icons/kivuro-dark-512.png', 'icons/kivuro-light-512.png', 'manifest.json',
  'mcpb-resources/ja-JP.json', `server/${exe}`,
];

function files(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]);
}

// The server's command line as the assistant makes it on the bundle's
// platform: the library reads the platform from the process, at once, before
// it waits for anything.
function configFor(manifest, dir, userConfig) {
  const real = Object.getOwnPropertyDescriptor(process, 'platform');
  Object.defineProperty(process, 'platform', { value: platform });
  try {
    return mcpb.getMcpConfigForManifest({
      manifest, extensionPath: dir, systemDirs: { HOME: tmpdir() }, userConfig, pathSeparator: '/',
    });
  } finally {
    Object.defineProperty(process, 'platform', real);
  }
}

describe(`the ${platform} bundle, installed`, { timeout: 10 * slow }, () => {
  const root = mkdtempSync(join(tmpdir(), 'kivuro-mcpb-'));
  const dir = join(root, 'installed');
  let manifest;
  before(async () => {
    mkdirSync(dir);
    assert.ok(await mcpb.unpackExtension({ mcpbPath: bundle, outputDir: dir, silent: true }), 'unpacked');
    manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
  });
  after(() => rmSync(root, { recursive: true, force: true }));

  test('holds the program, manifest, icons, licence and notices alone', (t) => {
    assert.deepEqual(files(dir).sort(), contents);
    const unpacked = contents.reduce((n, f) => n + statSync(join(dir, f)).size, 0);
    t.diagnostic(`${bundle}: ${statSync(bundle).size} bytes, ${unpacked} unpacked`);
    assert.ok(statSync(join(dir, 'server', exe)).mode & 0o100, 'the program is executable');
  });

  test('mcpb validate passes, and the manifest is for its platform alone', async () => {
    await run(process.execPath, [join(mcpbModules, '.bin', 'mcpb'), 'validate', join(dir, 'manifest.json')]);
    assert.equal(manifest.manifest_version, '0.3');
    assert.equal(manifest.server.type, 'binary');
    assert.equal(manifest.server.entry_point, `server/${exe}`);
    assert.deepEqual(manifest.compatibility.platforms, [platform]);
    for (const icon of manifest.icons) assert.ok(statSync(join(dir, icon.src)).size > 0, icon.src);
    // The Japanese strings name the same tools.
    const ja = JSON.parse(readFileSync(join(dir, 'mcpb-resources', 'ja-JP.json'), 'utf8'));
    assert.deepEqual(ja.tools.map((x) => x.name), manifest.tools.map((x) => x.name));
  });

  // user_config | KIVURO_API_BASE_URL the server gets
  const settings = [
    [undefined, 'https://api.kivuro.jp'],
    [{ api_base_url: '' }, ''],
    [{ api_base_url: 'http://127.0.0.1:8080/kivuro' }, 'http://127.0.0.1:8080/kivuro'],
  ];
  for (const [userConfig, want] of settings) {
    test(`the command line with the settings ${JSON.stringify(userConfig)}`, async () => {
      const { command, args, env } = await configFor(manifest, dir, userConfig);
      assert.deepEqual({ command, args, env },
        { command: `${dir}/server/${exe}`, args: [], env: { KIVURO_API_BASE_URL: want } });
    });
  }

  describe('started as the manifest says', () => {
    let sample;
    let client;
    before(async () => {
      sample = await startSampleService();
      const c = await configFor(manifest, dir, { api_base_url: sample.url });
      const env = { ...c.env };
      for (const k of passedOn) if (process.env[k] !== undefined) env[k] = process.env[k];
      const [command, args] = wrapper ? [wrapper, [c.command, ...c.args]] : [c.command, c.args];
      client = new Client({ name: 'kivuro-bundle-test', version: '1.0.0' },
        { versionNegotiation: { mode: { pin: '2026-07-28' } } });
      await client.connect(new StdioClientTransport({ command, args, env, stderr: 'pipe' }), { timeout: slow });
    });
    after(async () => {
      await client?.close();
      sample?.child.kill();
    });

    test('is the server the manifest describes', async () => {
      const info = client.getServerVersion();
      assert.equal(info.name, 'kivuro');
      assert.equal(info.version, manifest.version);
      assert.equal(info.title, manifest.display_name);
      const { tools: listed } = await client.listTools();
      assert.deepEqual(listed.map((x) => ({ name: x.name, description: x.description })), manifest.tools);
    });

    for (const [tool, args, cli] of calls) {
      test(`${tool} ${JSON.stringify(args)} answers as kivuro ${cli.join(' ')}`, async () => {
        const want = await kivuroSays(cli, sample.url);
        const got = await client.callTool({ name: tool, arguments: args });
        assert.ok(!got.isError, `isError: ${JSON.stringify(got.content)}`);
        assert.deepEqual(got.content, [{ type: 'text', text: want.stdout }]);
      });
    }
  });
});

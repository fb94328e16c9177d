// kivuro-mcp driven by the official TypeScript SDK's v2 client, which speaks
// protocol revision 2026-07-28 beside the 2025 handshake: over stdio and
// Streamable HTTP, in each of its ways to choose a revision. Pinned to
// 2026-07-28 and in auto mode it must end up modern; in legacy mode it runs
// the initialize handshake. Every tool call is compared with what kivuro
// prints, as in sdk.test.mjs, whose environment this file reads too.
//
//   node --test sdk-v2.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';

import { Client, ProtocolError, ProtocolErrorCode, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import Ajv2020 from 'ajv/dist/2020.js';

import {
  assertPresented, badArguments, calls, checkViews, command, failures, kivuroFails, kivuroSays, lineFrom, passedOn,
  slow, startSampleService, transports,
} from './common.mjs';

// mode | the era and revision the client must settle on
const modes = [
  [{ pin: '2026-07-28' }, 'modern', '2026-07-28'],
  ['auto', 'modern', '2026-07-28'],
  ['legacy', 'legacy', '2025-11-25'],
];

async function connect(kind, mode, baseURL) {
  const env = { KIVURO_API_BASE_URL: baseURL };
  for (const k of passedOn) if (process.env[k] !== undefined) env[k] = process.env[k];
  const client = new Client({ name: 'kivuro-sdk-v2-test', version: '1.0.0' }, { versionNegotiation: { mode } });
  if (kind === 'stdio') {
    const transport = new StdioClientTransport({ ...command([]), env, stderr: 'pipe' });
    await client.connect(transport, { timeout: slow });
    return { client, close: () => client.close() };
  }
  const { command: cmd, args } = command(['--http', '127.0.0.1:0']);
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  const m = await lineFrom(child.stderr, /^listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)\n/m, 20000, 'kivuro-mcp --http');
  await client.connect(new StreamableHTTPClientTransport(new URL(m[1])), { timeout: slow });
  return {
    client,
    close: async () => {
      await client.close();
      child.kill();
      await once(child, 'exit').catch(() => {});
    },
  };
}

for (const kind of transports) {
  for (const [mode, era, version] of modes) {
    describe(`kivuro-mcp over ${kind}, v2 client in ${JSON.stringify(mode)} mode`, { timeout: 10 * slow }, () => {
      let sample;
      let c;
      before(async () => {
        sample = await startSampleService();
        c = await connect(kind, mode, sample.url);
      });
      after(async () => {
        await c?.close();
        sample?.child.kill();
      });

      test(`settles on ${version} and knows the server`, () => {
        assert.equal(c.client.getProtocolEra(), era);
        assert.equal(c.client.getNegotiatedProtocolVersion(), version);
        const info = c.client.getServerVersion();
        assert.equal(info?.name, 'kivuro');
        assert.match(info.version, /^\d+\.\d+\.\d+$/);
        assert.ok(c.client.getServerCapabilities()?.tools, 'tools capability');
        assert.ok(c.client.getServerCapabilities()?.resources, 'resources capability');
        if (era === 'modern') {
          assert.deepEqual(c.client.getDiscoverResult()?.supportedVersions, ['2026-07-28', '2025-11-25', '2025-06-18', '2024-11-05']);
        }
      });

      test('tools/list: the three tools, always in one order, with JSON Schema 2020-12 schemas', async () => {
        const { tools } = await c.client.listTools();
        assert.deepEqual(tools.map((t) => t.name), ['suggest_stations', 'departure_board', 'plan_journey']);
        const ajv = new Ajv2020({ strict: true, allErrors: true });
        for (const t of tools) {
          assert.doesNotThrow(() => ajv.compile(t.inputSchema), `${t.name} inputSchema`);
          assert.doesNotThrow(() => ajv.compile(t.outputSchema), `${t.name} outputSchema`);
        }
        assertPresented(c.client.getServerVersion(), tools);
      });

      // callTool checks structuredContent against the outputSchema.
      for (const [tool, args, cli] of calls) {
        test(`${tool} ${JSON.stringify(args)} answers as kivuro ${cli.join(' ')}`, async () => {
          const want = await kivuroSays(cli, sample.url);
          const got = await c.client.callTool({ name: tool, arguments: args });
          assert.ok(!got.isError, `isError: ${JSON.stringify(got.content)}`);
          assert.deepEqual(got.content, [{ type: 'text', text: want.stdout }]);
          const { resolved, ...record } = got.structuredContent;
          assert.deepEqual(record, want.json);
        });
      }

      for (const [name, tool, args, cli] of failures) {
        test(`failure as a tool result: ${name}`, async () => {
          const want = await kivuroFails(cli, sample.url);
          const got = await c.client.callTool({ name: tool, arguments: args });
          assert.equal(got.isError, true);
          assert.deepEqual(got.content, [{ type: 'text', text: want }]);
        });
      }

      for (const [name, tool, args, arg] of badArguments) {
        test(`bad argument: ${name}`, async () => {
          const got = await c.client.callTool({ name: tool, arguments: args });
          assert.equal(got.isError, true);
          assert.ok(got.content[0].text.includes(arg), `names ${arg}: ${got.content[0].text}`);
        });
      }

      test('resources: the views of the board and the journey', async () => {
        await checkViews(c.client, (e) => e instanceof ProtocolError && e.code === ProtocolErrorCode.InvalidParams);
      });

      test('an unknown tool is JSON-RPC error -32602', async () => {
        await assert.rejects(c.client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => {
          assert.ok(e instanceof ProtocolError, String(e));
          assert.equal(e.code, ProtocolErrorCode.InvalidParams);
          return true;
        });
      });
    });
  }
}

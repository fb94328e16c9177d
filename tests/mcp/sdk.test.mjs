// kivuro-mcp driven by the official TypeScript SDK, over stdio and over
// Streamable HTTP, against the sample service on 127.0.0.1. Every tool call
// is compared with what kivuro prints for the same arguments, so Japanese
// text has to survive the whole way in and out.
//
//   node --test sdk.test.mjs
//
// Environment:
//   KIVURO_MCP             the server under test (required)
//   KIVURO_MCP_WRAPPER     a program to start it with, e.g. wine (optional)
//   KIVURO                 kivuro, whose output is the expected answer
//   KIVURO_SAMPLE_SERVICE  the sample service binary
//   KIVURO_MCP_TRANSPORTS  "stdio,http" (default) or a part of it
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import Ajv2020 from 'ajv/dist/2020.js';

import {
  assertPresented, badArguments, calls, checkViews, command, day, failures, kivuroFails, kivuroSays, lineFrom,
  passedOn, slow, startHangingService, startSampleService, transports, wrapper,
} from './common.mjs';

// A connected client for one transport; .process is the server's process.
async function connect(kind, baseURL) {
  const env = { KIVURO_API_BASE_URL: baseURL };
  for (const k of passedOn) if (process.env[k] !== undefined) env[k] = process.env[k];
  const client = new Client({ name: 'kivuro-sdk-test', version: '1.0.0' });
  if (kind === 'stdio') {
    const transport = new StdioClientTransport({ ...command([]), env, stderr: 'pipe' });
    let stderr = '';
    transport.stderr.on('data', (c) => (stderr += c));
    await client.connect(transport);
    return { client, transport, process: transport._process, stderr: () => stderr, close: () => client.close() };
  }
  const { command: cmd, args } = command(['--http', '127.0.0.1:0']);
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  const m = await lineFrom(child.stderr, /^listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)\n/m, 20000, 'kivuro-mcp --http');
  const transport = new StreamableHTTPClientTransport(new URL(m[1]));
  await client.connect(transport);
  return {
    client,
    transport,
    process: child,
    url: m[1],
    close: async () => {
      await client.close();
      child.kill();
      await once(child, 'exit').catch(() => {});
    },
  };
}

for (const kind of transports) {
  describe(`kivuro-mcp over ${kind}`, { timeout: 10 * slow }, () => {
    let sample;
    let c;
    before(async () => {
      sample = await startSampleService();
      c = await connect(kind, sample.url);
    });
    after(async () => {
      await c?.close();
      sample?.child.kill();
    });

    test('initialize names the server and offers tools', () => {
      const info = c.client.getServerVersion();
      assert.equal(info.name, 'kivuro');
      assert.match(info.version, /^\d+\.\d+\.\d+$/);
      assert.ok(c.client.getServerCapabilities().tools, 'tools capability');
      assert.ok(c.client.getServerCapabilities().resources, 'resources capability');
      assert.ok(c.client.getInstructions()?.length > 0, 'instructions');
      // The HTTP transport keeps the version it sends in MCP-Protocol-Version.
      if (kind === 'http') assert.equal(c.transport.protocolVersion, '2025-11-25');
    });

    test('tools/list: the three tools with valid input and output schemas', async () => {
      const { tools } = await c.client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), ['departure_board', 'plan_journey', 'suggest_stations']);
      const want = {
        suggest_stations: [['query'], ['query', 'limit']],
        departure_board: [['station'], ['station', 'date', 'time', 'limit']],
        plan_journey: [['from', 'to'], ['from', 'to', 'date', 'time', 'type', 'num']],
      };
      // Strict: an unknown keyword or a malformed schema does not compile.
      const ajv = new Ajv2020({ strict: true, allErrors: true });
      for (const t of tools) {
        assert.ok(t.description.includes('geo:') || t.name === 'suggest_stations', `${t.name} tells of geo:`);
        assert.equal(t.inputSchema.type, 'object');
        assert.deepEqual([...(t.inputSchema.required ?? [])].sort(), [...want[t.name][0]].sort(), `${t.name} required`);
        assert.deepEqual(Object.keys(t.inputSchema.properties).sort(), [...want[t.name][1]].sort(), `${t.name} properties`);
        assert.doesNotThrow(() => ajv.compile(t.inputSchema), `${t.name} inputSchema`);
        assert.equal(t.outputSchema?.type, 'object', `${t.name} outputSchema`);
        assert.doesNotThrow(() => ajv.compile(t.outputSchema), `${t.name} outputSchema`);
      }
      const plan = tools.find((t) => t.name === 'plan_journey');
      assert.deepEqual(plan.inputSchema.properties.type.enum, ['departure', 'arrival', 'first', 'last']);
      assertPresented(c.client.getServerVersion(), tools);
    });

    // callTool checks structuredContent against the outputSchema of the list.
    for (const [tool, args, cli, resolved] of calls) {
      test(`${tool} ${JSON.stringify(args)} answers as kivuro ${cli.join(' ')}`, async () => {
        const want = await kivuroSays(cli, sample.url);
        const got = await c.client.callTool({ name: tool, arguments: args });
        assert.ok(!got.isError, `isError: ${JSON.stringify(got.content)}`);
        assert.deepEqual(got.content, [{ type: 'text', text: want.stdout }]);
        const { resolved: r, ...record } = got.structuredContent;
        assert.deepEqual(record, want.json);
        if (resolved) {
          assert.ok(r && typeof r === 'object', `resolved: ${JSON.stringify(r)}`);
          assert.match(JSON.stringify(r), /渋谷|新宿|池袋/);
        } else {
          assert.equal(r, undefined);
        }
      });
    }

    test('a walk-only plan has the notice as a second text item', async () => {
      const cli = ['plan', 'geo:0,0', 'geo:0.001,0.001', '--date', day, '--time', '10:00'];
      const want = await kivuroSays(cli, sample.url);
      assert.match(want.stderr, /徒歩のみ/);
      const got = await c.client.callTool({
        name: 'plan_journey',
        arguments: { from: 'geo:0,0', to: 'geo:0.001,0.001', date: day, time: '10:00' },
      });
      assert.equal(got.content.length, 2);
      assert.deepEqual(got.content[0], { type: 'text', text: want.stdout });
      assert.equal(got.content[1].type, 'text');
      assert.equal(got.content[1].text.trimEnd(), want.stderr.trimEnd());
      assert.deepEqual(got.structuredContent, want.json);
    });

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
        assert.equal(got.content[0].type, 'text');
        assert.ok(got.content[0].text.includes(arg), `names ${arg}: ${got.content[0].text}`);
      });
    }

    test('an unknown tool is JSON-RPC error -32602', async () => {
      await assert.rejects(c.client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => {
        assert.ok(e instanceof McpError, String(e));
        assert.equal(e.code, ErrorCode.InvalidParams);
        return true;
      });
    });

    test('resources: the views of the board and the journey', async () => {
      await checkViews(c.client, (e) => e instanceof McpError && e.code === ErrorCode.InvalidParams);
    });

    test('ping', async () => {
      assert.deepEqual(await c.client.ping(), {});
    });
  });

  describe(`kivuro-mcp over ${kind}: a call that the service never answers`, { timeout: 5 * slow }, () => {
    let hang;
    let sample;
    before(async () => {
      hang = await startHangingService();
      sample = await startSampleService();
    });
    after(() => {
      hang?.close();
      sample?.child.kill();
    });

    // Over stdio the cancellation names the call by its id and ends its
    // transfer. Over HTTP this SDK sends a notification that the server
    // cannot tie to a call (ids are only unique within one client) and keeps
    // the connection, so the call runs on until the service answers or the
    // 15-second limit; the server still goes on. (A client that closes the
    // connection does end its call: mcp_blackbox_test.)
    const ends = kind === 'stdio';
    test(`cancelling it ${ends ? 'ends its transfer, and ' : ''}the server goes on`, async () => {
      const c = await connect(kind, hang.url);
      try {
        const abort = new AbortController();
        const call = c.client.callTool({ name: 'suggest_stations', arguments: { query: '渋谷' } }, undefined, {
          signal: abort.signal,
          timeout: slow,
        });
        assert.ok(await hang.waitFor('request', slow), 'the call reached the service');
        const cancelledAt = performance.now();
        abort.abort('no longer needed');
        await assert.rejects(call);
        if (ends) {
          const closed = await hang.waitFor('closed', 5000);
          assert.ok(closed, 'the transfer was not ended within 5 s of the cancellation');
          console.log(`# ${kind}: transfer ended ${(closed.at - cancelledAt).toFixed(0)} ms after the cancellation`);
        }
        // Still serving: a second call runs (and hangs) too, and ping answers.
        hang.events.length = 0;
        const abort2 = new AbortController();
        const second = c.client.callTool({ name: 'suggest_stations', arguments: { query: '新宿' } }, undefined, {
          signal: abort2.signal,
        });
        assert.ok(await hang.waitFor('request', slow), 'a second call reached the service');
        assert.deepEqual(await c.client.ping(), {});
        abort2.abort('done');
        await assert.rejects(second);
      } finally {
        await c.close();
      }
    });

    if (kind === 'stdio') {
      test('closing stdin ends the server, a call in flight answered first', async () => {
        const c = await connect(kind, hang.url);
        hang.events.length = 0;
        const call = c.client.callTool({ name: 'suggest_stations', arguments: { query: '渋谷' } }, undefined, { timeout: slow });
        call.catch(() => {});
        assert.ok(await hang.waitFor('request', slow), 'the call reached the service');
        const child = c.process;
        const exited = once(child, 'exit');
        const closedAt = performance.now();
        child.stdin.end();
        const bound = wrapper ? 30000 : 5000;
        const result = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), bound))]);
        assert.notEqual(result, 'timeout', `still running ${bound} ms after stdin closed`);
        console.log(`# stdio: exited ${(performance.now() - closedAt).toFixed(0)} ms after stdin closed, status ${result[0]}`);
        assert.equal(result[0], 0, `exit status; stderr: ${c.stderr()}`);
        await assert.rejects(call, /Server shutting down/);
        await c.close();
      });
    }
  });
}

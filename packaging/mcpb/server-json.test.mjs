// The registry entry of kivuro-mcp's bundles, as the MCP registry and a
// client that installs from it read it: valid by the registry's schema of
// 2025-12-11 (schemas/, a copy of the registry project's
// internal/validators/schemas/2025-12-11.json), a package for every bundle
// at a release URL, each with the SHA-256 that sha256sum gives for the file.
//
//   SERVER_JSON=... BUNDLES=a.mcpb:b.mcpb node --test server-json.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { test } from 'node:test';

import Ajv from 'ajv';
import addFormats from 'ajv-formats';
import { strFromU8, unzipSync } from 'fflate';

const entry = JSON.parse(readFileSync(process.env.SERVER_JSON, 'utf8'));
const bundles = process.env.BUNDLES.split(':');

test('valid by the schema of 2025-12-11', () => {
  const schema = JSON.parse(readFileSync(new URL('schemas/server-2025-12-11.schema.json', import.meta.url), 'utf8'));
  // strict off: the schema carries OpenAPI's "example", which JSON Schema
  // does not define.
  const ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  const validate = ajv.compile(schema);
  assert.ok(validate(entry), JSON.stringify(validate.errors, null, 2));
  assert.equal(entry.$schema, schema.$id);
});

test('one package for each bundle, with its file\'s SHA-256', () => {
  assert.deepEqual(entry.packages.map((p) => basename(p.identifier)), bundles.map((b) => basename(b)));
  for (const [i, file] of bundles.entries()) {
    const p = entry.packages[i];
    const sum = execFileSync('sha256sum', [file], { encoding: 'utf8' }).split(' ')[0];
    assert.equal(p.fileSha256, sum, file);
    assert.equal(p.registryType, 'mcpb');
    assert.deepEqual(p.transport, { type: 'stdio' });
    // What the official registry accepts: a release on GitHub or GitLab, a URL
    // that says "mcp".
    assert.match(p.identifier, /^https:\/\/(github|gitlab)\.com\//);
    assert.match(p.identifier, /mcp/);
  }
});

test('the version, title and description of the bundles', () => {
  for (const file of bundles) {
    const files = unzipSync(readFileSync(file), { filter: (f) => f.name === 'manifest.json' });
    const manifest = JSON.parse(strFromU8(files['manifest.json']));
    assert.equal(entry.version, manifest.version, file);
    assert.match(entry.packages[0].identifier, new RegExp(`/v${manifest.version.replaceAll('.', '\\.')}/`));
    assert.equal(entry.title, manifest.display_name);
    assert.equal(entry.description, manifest.description);
  }
});

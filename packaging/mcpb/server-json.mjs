// Writes the MCP registry's entry for kivuro-mcp (server.json, schema
// 2025-12-11) to standard output: server.base.json here (the schema and the
// server's name), the title, description and version of the bundles'
// manifests, and each bundle as an mcpb package with its download URL and
// SHA-256.
//
//   node server-json.mjs URL-TEMPLATE BUNDLE...
//
// URL-TEMPLATE is where the bundles are released, "{version}" standing for
// the version: a bundle's URL is the template filled in, "/", and the
// bundle's file name.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

import { strFromU8, unzipSync } from 'fflate';

const [template, ...bundles] = process.argv.slice(2);
if (!template || bundles.length === 0) {
  console.error('usage: node server-json.mjs URL-TEMPLATE BUNDLE...');
  process.exit(2);
}

const base = JSON.parse(readFileSync(new URL('server.base.json', import.meta.url), 'utf8'));
let manifest;
const packages = bundles.map((file) => {
  const bytes = readFileSync(file);
  const m = JSON.parse(strFromU8(unzipSync(bytes, { filter: (f) => f.name === 'manifest.json' })['manifest.json']));
  if (manifest && m.version !== manifest.version) {
    throw new Error(`${file} is version ${m.version}, ${bundles[0]} ${manifest.version}`);
  }
  manifest = m;
  return {
    registryType: 'mcpb',
    identifier: `${template.replaceAll('{version}', m.version)}/${basename(file)}`,
    fileSha256: createHash('sha256').update(bytes).digest('hex'),
    transport: { type: 'stdio' },
  };
});
const entry = {
  ...base,
  title: manifest.display_name,
  description: manifest.description,
  version: manifest.version,
  packages,
};
process.stdout.write(JSON.stringify(entry, null, 2) + '\n');

// Writes the release's CycloneDX 1.5 bill of materials:
//   node sbom.js FACTS VERSION COMMIT TIME OUT.json
// FACTS is tab-separated, one line each:
//   component NAME VERSION DEBIAN-SOURCE DEBIAN-VERSION LICENCE-EXPRESSION DESCRIPTION
//   file SHIPPED-PATH LOCAL-PATH
// Everything in it follows from the inputs, so the same release gives the
// same document (the serial number is derived, the time is the commit's).
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const [factsPath, version, commit, time, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node sbom.js FACTS VERSION COMMIT TIME OUT.json');
  process.exit(2);
}

const sha256 = (path) => crypto.createHash('sha256').update(fs.readFileSync(path)).digest('hex');
const lines = fs.readFileSync(factsPath, 'utf8').split('\n').filter((l) => l !== '');

const components = [];
const files = [];
for (const line of lines) {
  const f = line.split('\t');
  if (f[0] === 'component' && f.length === 7) {
    const [, name, upstream, source, debVersion, licence, description] = f;
    components.push({
      type: 'library',
      'bom-ref': `deb-src:${source}`,
      name,
      version: upstream,
      description,
      // A single SPDX id is checked by the schema; an expression is not.
      licenses: licence.includes(' ') ? [{ expression: licence }] : [{ license: { id: licence } }],
      purl: `pkg:deb/debian/${source}@${encodeURIComponent(debVersion)}?arch=source&distro=debian-12`,
      properties: [
        { name: 'debian:source-package', value: source },
        { name: 'debian:source-version', value: debVersion },
      ],
    });
  } else if (f[0] === 'file' && f.length === 3) {
    files.push({
      type: 'file',
      'bom-ref': `file:${f[1]}`,
      name: f[1],
      hashes: [{ alg: 'SHA-256', content: sha256(f[2]) }],
    });
  } else {
    console.error(`sbom.js: a line that is neither a component nor a file: ${line}`);
    process.exit(1);
  }
}

const digest = crypto.createHash('sha256').update(`vellicore-dpc ${version} ${commit}`).digest('hex');
const uuid = [digest.slice(0, 8), digest.slice(8, 12), `5${digest.slice(13, 16)}`,
  ((parseInt(digest[16], 16) & 0x3) | 0x8).toString(16) + digest.slice(17, 20), digest.slice(20, 32)].join('-');

const bom = {
  bomFormat: 'CycloneDX',
  specVersion: '1.5',
  serialNumber: `urn:uuid:${uuid}`,
  version: 1,
  metadata: {
    timestamp: time,
    tools: { components: [{ type: 'application', name: 'scripts/package-windows', version: commit }] },
    component: {
      type: 'application',
      'bom-ref': 'vellicore-dpc',
      name: 'vellicore-dpc',
      version,
      description: 'The Vellicore device agent for 64-bit Windows: the zip and the MSI',
      properties: [{ name: 'vcs:commit', value: commit }],
    },
  },
  components: [...components, ...files],
  dependencies: [
    { ref: 'vellicore-dpc', dependsOn: components.map((c) => c['bom-ref']) },
    ...components.map((c) => ({ ref: c['bom-ref'], dependsOn: [] })),
  ],
};
fs.writeFileSync(out, JSON.stringify(bom, null, 2) + '\n');

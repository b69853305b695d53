// Validates CycloneDX 1.5 JSON documents against CycloneDX's published schema
// with the validator of CycloneDX's own library; the schemas ship inside that
// npm package, so nothing is fetched.
//   node validate.js FILE.cdx.json...
'use strict';
const fs = require('fs');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');

(async () => {
  const validator = new Validation.JsonValidator(Spec.Version.v1dot5);
  let bad = 0;
  for (const file of process.argv.slice(2)) {
    const errors = await validator.validate(fs.readFileSync(file, 'utf8'));
    if (errors === null) {
      console.error(`${file}: valid CycloneDX 1.5`);
    } else {
      const lines = errors.map((e) => `  ${e.instancePath || '/'}: ${e.message}`);
      console.error(`${file}: not valid CycloneDX 1.5:\n${lines.join('\n')}`);
      bad++;
    }
  }
  process.exit(bad ? 1 : 0);
})().catch((e) => {
  console.error(`validate: ${e.message}`);
  process.exit(1);
});

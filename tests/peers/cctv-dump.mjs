// Writes every file of the CCTV age test kit into the folder named by the first argument.
import * as kit from "cctv-age";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const out = process.argv[2];
if (!out) { console.error("usage: cctv-dump.mjs OUT_DIR"); process.exit(2); }
mkdirSync(out, { recursive: true });
let n = 0;
for (const [name, bytes] of Object.entries(kit)) {
  if (!(bytes instanceof Uint8Array)) continue;
  writeFileSync(join(out, name), bytes);
  n++;
}
console.log(n);

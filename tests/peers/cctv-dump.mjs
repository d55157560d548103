// Writes every file of the CCTV age test kit into the folder named by the first argument, with
// zlib-compressed age files inflated (and their "compressed" header line dropped).
import * as kit from "cctv-age";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { inflateSync } from "node:zlib";

const out = process.argv[2];
if (!out) { console.error("usage: cctv-dump.mjs OUT_DIR"); process.exit(2); }
mkdirSync(out, { recursive: true });
let count = 0;
for (const [name, bytes] of Object.entries(kit)) {
  if (!(bytes instanceof Uint8Array)) continue;
  const buf = Buffer.from(bytes);
  const split = buf.indexOf("\n\n");
  const lines = buf.subarray(0, split).toString("latin1").split("\n");
  let body = buf.subarray(split + 2);
  if (lines.includes("compressed: zlib")) body = inflateSync(body);
  const header = lines.filter((l) => !l.startsWith("compressed: ")).join("\n");
  writeFileSync(join(out, name), Buffer.concat([Buffer.from(header + "\n\n", "latin1"), body]));
  count++;
}
console.log(count);

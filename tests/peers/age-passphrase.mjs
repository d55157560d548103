// Encrypts a file with a passphrase, without a terminal: age-passphrase.mjs PASSPHRASE LOG2_N IN OUT
import { Encrypter } from "age-encryption";
import { readFileSync, writeFileSync } from "node:fs";

const [passphrase, logN, input, output] = process.argv.slice(2);
if (!output) { console.error("usage: age-passphrase.mjs PASSPHRASE LOG2_N IN OUT"); process.exit(2); }
const e = new Encrypter();
e.setPassphrase(passphrase);
e.setScryptWorkFactor(Number(logN));
writeFileSync(output, await e.encrypt(readFileSync(input)));

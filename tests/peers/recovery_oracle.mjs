// Answers questions about BIP-39 phrases, BIP-32 keys and NIP-06 with @scure/bip39, @scure/bip32 and
// nostr-tools. Reads one JSON request per line on stdin, writes one JSON answer per line; ends when stdin closes.
//   {"op":"wordlist"}                                   -> ["abandon", ...]
//   {"op":"phrases","entropies":["hex", ...]}           -> ["word word ...", ...]   (entropyToMnemonic)
//   {"op":"valid","phrases":[["w", ...], ...]}          -> [true|false, ...]       (validateMnemonic)
//   {"op":"nip06","phrases":["w w ...", ...]}           -> ["hex", ...]            (privateKeyFromSeedWords)
//   {"op":"seed","phrase":"...","passphrase":"..."}     -> "hex"                   (mnemonicToSeedSync)
//   {"op":"derive","cases":[{"seed":"hex","path":"m/0'/1"}, ...]} -> ["hex" or null, ...]
//   {"op":"nsec","keys":["hex", ...]}                   -> ["nsec1...", ...]
import readline from 'node:readline';
import { entropyToMnemonic, validateMnemonic, mnemonicToSeedSync } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';
import { HDKey } from '@scure/bip32';
import { privateKeyFromSeedWords } from 'nostr-tools/nip06';
import { nip19 } from 'nostr-tools';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => Uint8Array.from(Buffer.from(text, 'hex'));

function derive({ seed, path }) {
  try {
    return hex(HDKey.fromMasterSeed(bytes(seed)).derive(path).privateKey);
  } catch {
    return null;
  }
}

const ops = {
  wordlist: () => wordlist,
  phrases: (r) => r.entropies.map((e) => entropyToMnemonic(bytes(e), wordlist)),
  valid: (r) => r.phrases.map((words) => validateMnemonic(words.join(' '), wordlist)),
  nip06: (r) => r.phrases.map((p) => {
    const key = privateKeyFromSeedWords(p);
    return typeof key === 'string' ? key : hex(key);
  }),
  seed: (r) => hex(mnemonicToSeedSync(r.phrase, r.passphrase)),
  derive: (r) => r.cases.map(derive),
  nsec: (r) => r.keys.map((k) => nip19.nsecEncode(bytes(k))),
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let answer;
  try {
    const request = JSON.parse(line);
    answer = { ok: ops[request.op](request) };
  } catch (e) {
    answer = { error: String(e && e.message || e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});

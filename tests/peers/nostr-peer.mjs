// Answers a batch of Nostr questions with nostr-tools, for cross-checks.
// stdin: a JSON array of requests; stdout: a JSON array of answers, in order.
//   {"op":"hash","event":{...}}                      -> {"id":"..."} or {"error":"..."}
//   {"op":"verify","event":{...}}                    -> {"ok":bool}
//   {"op":"sign","secret":"hex","event":{template}}  -> {"event":{...}}
//   {"op":"npub","hex":"..."}                        -> {"npub":"..."}
//   {"op":"validate98","header":"Nostr ...","url":"...","method":"..."} -> {"ok":bool} or {"error":"..."}
import { getEventHash, verifyEvent, finalizeEvent, nip19, nip98 } from 'nostr-tools';

async function answer(req) {
  try {
    switch (req.op) {
      case 'hash': return { id: getEventHash(req.event) };
      case 'verify': return { ok: verifyEvent(req.event) };
      case 'sign': return { event: finalizeEvent(req.event, Uint8Array.from(Buffer.from(req.secret, 'hex'))) };
      case 'npub': return { npub: nip19.npubEncode(req.hex) };
      case 'validate98': return { ok: await nip98.validateToken(req.header, req.url, req.method) };
      default: return { error: `unknown op ${req.op}` };
    }
  } catch (e) {
    return { error: String(e && e.message || e) };
  }
}

let input = '';
process.stdin.setEncoding('utf8');
for await (const chunk of process.stdin) input += chunk;
const out = [];
for (const req of JSON.parse(input)) out.push(await answer(req));
process.stdout.write(JSON.stringify(out));

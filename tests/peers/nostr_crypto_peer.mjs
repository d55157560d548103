// Runs NIP-04 and NIP-44 operations with nostr-tools: reads a JSON array of requests on stdin,
// writes a JSON array of results (or {"error": text}) on stdout.
import { nip04, nip44, getPublicKey } from 'nostr-tools'
import { hexToBytes, bytesToHex } from 'nostr-tools/utils'

const ops = {
  public_key: (r) => getPublicKey(hexToBytes(r.secret)),
  nip04_encrypt: (r) => nip04.encrypt(hexToBytes(r.secret), r.peer, r.plaintext),
  nip04_decrypt: (r) => nip04.decrypt(hexToBytes(r.secret), r.peer, r.content),
  nip44_conversation_key: (r) => bytesToHex(nip44.getConversationKey(hexToBytes(r.secret), r.peer)),
  nip44_encrypt: (r) => nip44.encrypt(r.plaintext, hexToBytes(r.key)),
  nip44_decrypt: (r) => nip44.decrypt(r.payload, hexToBytes(r.key)),
}

let input = ''
process.stdin.setEncoding('utf8')
for await (const chunk of process.stdin) input += chunk
const results = JSON.parse(input).map((r) => {
  try {
    return { value: ops[r.op](r) }
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) }
  }
})
process.stdout.write(JSON.stringify(results))

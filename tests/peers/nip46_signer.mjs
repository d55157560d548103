// A NIP-46 signer app scripted with nostr-tools, for tests. Usage:
//   node nip46_signer.mjs '<json>'   with {connect_uri, signer_secret, user_secret, mode, other_secret}
// It answers the pairing link on every relay the link names, then get_public_key and sign_event requests.
// Modes change what it answers: "npub" (default), "hex", "ack_attack", "broken_first", "other_key",
// "tampered_event", "nip04". The method "echo_answer" answers with the members its one param names.
// It prints one JSON line per request it received; ends when stdin closes.
import WebSocket from 'ws'
import { finalizeEvent, getPublicKey, nip04, nip19, nip44 } from 'nostr-tools'
import { hexToBytes } from 'nostr-tools/utils'

const config = JSON.parse(process.argv[2])
const mode = config.mode || 'npub'
const signerKey = hexToBytes(config.signer_secret)
const userKey = hexToBytes(config.user_secret)
const otherKey = hexToBytes(config.other_secret || '11'.repeat(32))
const signerPub = getPublicKey(signerKey)

const link = new URL(config.connect_uri.replace('nostrconnect://', 'http://'))
const clientPub = link.hostname
const relays = link.searchParams.getAll('relay')
const secret = link.searchParams.get('secret')

function seal(key, body) {
  const text = JSON.stringify(body)
  if (mode === 'nip04') return nip04.encrypt(key, clientPub, text)
  return nip44.encrypt(text, nip44.getConversationKey(key, clientPub))
}

function answerEvent(key, body) {
  return finalizeEvent(
    { kind: 24133, created_at: Math.floor(Date.now() / 1000), tags: [['p', clientPub]], content: seal(key, body) },
    key,
  )
}

const sockets = []
function publish(event) {
  for (const socket of sockets) socket.send(JSON.stringify(['EVENT', event]))
}

// The attacker's copy first: same id, other content, so it fails the signature check.
function publishGuarded(event) {
  if (mode === 'broken_first') publish({ ...event, content: seal(signerKey, { id: 'x', result: 'forged' }) })
  publish(event)
}

function pair() {
  if (mode === 'ack_attack') publish(answerEvent(otherKey, { id: 'pair', result: 'ack' }))
  publishGuarded(answerEvent(signerKey, { id: 'pair', result: secret }))
}

function answer(request) {
  let result
  if (request.method === 'get_public_key') {
    const pub = getPublicKey(userKey)
    result = mode === 'hex' ? pub : nip19.npubEncode(pub)
  } else if (request.method === 'sign_event') {
    const unsigned = JSON.parse(request.params[0])
    if (mode === 'tampered_event') unsigned.content = `${unsigned.content || ''} (changed)`
    result = JSON.stringify(finalizeEvent(unsigned, userKey))
  } else if (request.method === 'echo_answer') {
    // The test names the answer's members itself.
    publish(answerEvent(signerKey, { ...JSON.parse(request.params[0]), id: request.id }))
    return
  } else {
    publish(answerEvent(signerKey, { id: request.id, error: 'unsupported' }))
    return
  }
  if (mode === 'other_key') publish(answerEvent(otherKey, { id: request.id, result: 'from another key' }))
  publishGuarded(answerEvent(signerKey, { id: request.id, result }))
}

const handled = new Set()
function onMessage(data) {
  const message = JSON.parse(data.toString())
  if (message[0] !== 'EVENT') return
  const event = message[2]
  if (handled.has(event.id) || event.pubkey !== clientPub) return
  handled.add(event.id)
  const request = JSON.parse(nip44.decrypt(event.content, nip44.getConversationKey(signerKey, clientPub)))
  process.stdout.write(`${JSON.stringify(request)}\n`)
  answer(request)
}

let open = 0
for (const url of relays) {
  const socket = new WebSocket(url)
  sockets.push(socket)
  socket.on('message', onMessage)
  socket.on('open', () => {
    const filter = { kinds: [24133], '#p': [signerPub], since: Math.floor(Date.now() / 1000) - 60 }
    socket.send(JSON.stringify(['REQ', 'signer', filter]))
    if (++open === relays.length) pair()
  })
}
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()

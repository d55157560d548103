// A minimal Nostr relay on 127.0.0.1 for tests: keeps events, answers REQ with stored matches and EOSE,
// forwards new events to matching subscriptions. Like many public relays it forwards events unchecked.
// Prints its port on the first line of stdout; ends when stdin closes.
// Usage: node relay.mjs [--drop-first-event-of PUBKEY]: the first EVENT that key publishes is read and then lost
// with its connection (the relay cut off right after taking it), as a relay that restarts or fails does.
// Commands on stdin, one a line, each to every connection that has subscribed (none yet: to the next that does):
//   notices N   N NOTICE messages, as fast as the connection takes them, then a ping; prints "read N" once the
//               pong after them came back (so the client has read them all)
//   big N       one NOTICE of N bytes; prints "closed" as each such connection ends and "reconnected" at the next
//               connection after that
import readline from 'readline'
import { WebSocketServer } from 'ws'

const dropArg = process.argv.indexOf('--drop-first-event-of')
let dropFrom = dropArg >= 0 ? process.argv[dropArg + 1] : undefined

const events = []
const subscriptions = new Map() // socket -> Map(subId -> filters)

function matches(filter, event) {
  if (filter.kinds && !filter.kinds.includes(event.kind)) return false
  if (filter.authors && !filter.authors.includes(event.pubkey)) return false
  if (filter.since !== undefined && event.created_at < filter.since) return false
  for (const [key, values] of Object.entries(filter)) {
    if (key.startsWith('#')) {
      const name = key.slice(1)
      const tagged = (event.tags || []).some((t) => Array.isArray(t) && t[0] === name && values.includes(t[1]))
      if (!tagged) return false
    }
  }
  return true
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 })
let watchingReconnect = false
server.on('connection', (socket) => {
  if (watchingReconnect) {
    watchingReconnect = false
    process.stdout.write('reconnected\n')
  }
  subscriptions.set(socket, new Map())
  socket.on('close', () => subscriptions.delete(socket))
  socket.on('message', (data) => {
    let message
    try {
      message = JSON.parse(data.toString())
    } catch {
      return
    }
    if (!Array.isArray(message)) return
    if (message[0] === 'REQ') {
      const [, id, ...filters] = message
      subscriptions.get(socket).set(id, filters)
      for (const command of waiting.splice(0)) command(socket)
      for (const event of events) {
        if (filters.some((f) => matches(f, event))) socket.send(JSON.stringify(['EVENT', id, event]))
      }
      socket.send(JSON.stringify(['EOSE', id]))
    } else if (message[0] === 'CLOSE') {
      subscriptions.get(socket)?.delete(message[1])
    } else if (message[0] === 'EVENT' && message[1] && typeof message[1] === 'object') {
      const event = message[1]
      if (dropFrom !== undefined && event.pubkey === dropFrom) {
        dropFrom = undefined
        socket.terminate()
        return
      }
      events.push(event)
      socket.send(JSON.stringify(['OK', event.id, true, '']))
      for (const [peer, subs] of subscriptions) {
        for (const [id, filters] of subs) {
          if (filters.some((f) => matches(f, event))) peer.send(JSON.stringify(['EVENT', id, event]))
        }
      }
    }
  })
})
server.on('listening', () => process.stdout.write(`${server.address().port}\n`))

function notices(socket, count) {
  let left = count
  const more = () => {
    while (left > 0 && socket.readyState === 1 && socket.bufferedAmount < 1 << 20) {
      socket.send(JSON.stringify(['NOTICE', `notice ${left}`]))
      left -= 1
    }
    if (socket.readyState !== 1) return
    if (left > 0) return setImmediate(more)
    socket.once('pong', () => process.stdout.write(`read ${count}\n`))
    socket.ping()
  }
  more()
}

function big(socket, bytes) {
  watchingReconnect = true
  socket.once('close', () => process.stdout.write('closed\n'))
  socket.send(JSON.stringify(['NOTICE', 'b'.repeat(bytes)]))
}

const waiting = [] // commands for the next connection that subscribes
const commands = readline.createInterface({ input: process.stdin })
commands.on('line', (line) => {
  const [op, count] = line.trim().split(/\s+/)
  const ops = { notices, big }
  if (!ops[op]) return
  const command = (socket) => ops[op](socket, Number(count))
  const subscribed = [...subscriptions].filter(([, subs]) => subs.size > 0).map(([socket]) => socket)
  if (subscribed.length === 0) waiting.push(command)
  for (const socket of subscribed) command(socket)
})
commands.on('close', () => process.exit(0))

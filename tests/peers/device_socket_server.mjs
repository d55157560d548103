// The server's device socket for the device agent's tests, on 127.0.0.1 and an ephemeral port, with npm `ws`.
// Usage: node device_socket_server.mjs [--port N]   (N: the port of a server this one stands in for after a restart)
// Every connection to /api/devices/socket gets a challenge with a fresh nonce; the hello that answers it is
// checked with nostr-tools (the signature, kind 27235 and the challenge tag). One JSON line per event on stdout:
//   {"event":"listening","port":N}
//   {"event":"connected","n":K}            the K-th connection (from 1)
//   {"event":"frame","n":K,"text":"...","hello_ok":true|false}   hello_ok only on hello frames
//   {"event":"closed","n":K}
// Commands, one JSON line each on stdin:
//   {"op":"send","text":"..."}     to the newest connection
//   {"op":"send_many","texts":[...]}  each text, in order, to the newest connection
//   {"op":"close","code":1012}     closes the newest connection with that code
//   {"op":"flood","count":N}       sends N pings to the newest connection as fast as it takes them
//   {"op":"big","bytes":N}         sends one text frame of N bytes (a JSON object the agent does not read)
//   {"op":"quiet_flood","count":N} the same as flood, the pongs not logged: {"event":"pongs","total":T} once the
//                                  newest connection's pongs reach T, the sum of every quiet flood's count so far
// Serves until its stdin closes.
import { WebSocketServer } from 'ws';
import { verifyEvent } from 'nostr-tools';
import { randomBytes } from 'crypto';
import readline from 'readline';

const log = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const portArg = process.argv.indexOf('--port');
const port = portArg >= 0 ? Number(process.argv[portArg + 1]) : 0;
const server = new WebSocketServer({ host: '127.0.0.1', port, path: '/api/devices/socket' });
let count = 0;
let newest = null;
let quietWanted = 0;  // the pongs the quiet floods wait for, all told
let quietSeen = 0;

server.on('connection', (ws) => {
  const n = ++count;
  newest = ws;
  const nonce = randomBytes(16).toString('hex');
  log({ event: 'connected', n });
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    if (quietWanted > 0 && text.startsWith('{"v":1,"type":"pong"')) {
      quietSeen += 1;
      if (quietSeen === quietWanted) log({ event: 'pongs', total: quietSeen });
      return;
    }
    const entry = { event: 'frame', n, text };
    try {
      const frame = JSON.parse(text);
      if (frame.type === 'hello') {
        const auth = JSON.parse(frame.auth_event_json);
        const challenge = auth.tags.find((t) => t[0] === 'challenge');
        entry.hello_ok = verifyEvent(auth) && auth.kind === 27235 && !!challenge && challenge[1] === nonce;
      }
    } catch (e) {
      entry.hello_ok = false;
    }
    log(entry);
  });
  ws.on('close', () => log({ event: 'closed', n }));
  ws.send(JSON.stringify({ v: 1, type: 'challenge', nonce }));
});

server.on('listening', () => log({ event: 'listening', port: server.address().port }));

const commands = readline.createInterface({ input: process.stdin });
commands.on('line', (line) => {
  const cmd = JSON.parse(line);
  if (!newest) return;
  if (cmd.op === 'send') newest.send(cmd.text);
  else if (cmd.op === 'send_many') for (const text of cmd.texts) newest.send(text);
  else if (cmd.op === 'big') newest.send('{"v":1,"type":"padding","pad":"' + 'x'.repeat(Math.max(0, cmd.bytes - 40)) + '"}');
  else if (cmd.op === 'close') newest.close(cmd.code);
  else if (cmd.op === 'flood' || cmd.op === 'quiet_flood') {
    const ws = newest;
    let left = cmd.count;
    if (cmd.op === 'quiet_flood') quietWanted += cmd.count;
    const more = () => {
      while (left > 0 && ws.readyState === 1 && ws.bufferedAmount < (1 << 20)) {
        ws.send(JSON.stringify({ v: 1, type: 'ping', at: left }));
        left -= 1;
      }
      if (left > 0 && ws.readyState === 1) setImmediate(more);
    };
    more();
  }
});
commands.on('close', () => process.exit(0));

// A scripted web-socket server for the socket tests, on 127.0.0.1 and an ephemeral port.
// Usage: node ws_server.js [--tls CERT KEY]
// Prints one JSON line per event on stdout; the first is {"event":"listening","port":N}.
// What it does with a connection depends on the request path (see `scripts`).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const log = (event) => process.stdout.write(JSON.stringify(event) + '\n');

// An unmasked server frame: FIN + opcode, then the payload length in its shortest form.
function rawFrame(opcode, payload, declaredLength = payload.length) {
  let header;
  if (declaredLength < 126) {
    header = Buffer.from([0x80 | opcode, declaredLength]);
  } else if (declaredLength < 65536) {
    header = Buffer.from([0x80 | opcode, 126, declaredLength >> 8, declaredLength & 0xff]);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(declaredLength), 2);
  }
  return Buffer.concat([header, payload]);
}

function sendInChunks(ws, bytes, count, gapMs) {
  const size = Math.ceil(bytes.length / count);
  for (let i = 0; i < count; i++) {
    setTimeout(() => ws._socket.write(bytes.subarray(i * size, (i + 1) * size)), i * gapMs);
  }
}

const scripts = {
  '/echo': (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })),
  '/frames': (ws) => {
    ws.send('{"type":"hb"}');
    ws.send('hello');
    ws.send(Buffer.from([1, 2, 3]), { binary: true });
    ws.ping();
    ws.send('done');
  },
  '/chunks': (ws) => sendInChunks(ws, rawFrame(0x1, Buffer.alloc(1000, 'x')), 10, 50),
  '/fragments': (ws) => {
    ws.send('part1-', { fin: false });
    ws.send('part2-', { fin: false });
    ws.send('part3', { fin: true });
  },
  '/bad-utf8': (ws) => ws.send(Buffer.from([0x61, 0xff, 0xfe]), { binary: false }),
  '/huge': (ws) => ws._socket.write(rawFrame(0x2, Buffer.alloc(0), 2 ** 40)),
  '/silent': () => {},
  // Stops reading, then sends 200,000 pings with full payloads and a text: the client's pongs back up unread.
  '/ping-flood': (ws) => {
    ws._socket.pause();
    const payload = Buffer.alloc(125, 'p');
    for (let i = 0; i < 200000; i++) ws.ping(payload);
    ws.send('after-pings');
  },
  // On each text "more N": N small text frames, as fast as the client takes them, then "done:K" for the K-th batch.
  '/flood': (ws) => {
    let batches = 0;
    ws.on('message', (data) => {
      const more = /^more (\d+)$/.exec(data.toString('utf8'));
      if (!more) return;
      let left = Number(more[1]);
      const batch = ++batches;
      const send = () => {
        while (left > 0 && ws.readyState === 1 && ws.bufferedAmount < (1 << 20)) {
          ws.send('{"n":' + left + '}');
          left -= 1;
        }
        if (ws.readyState !== 1) return;
        if (left > 0) setImmediate(send);
        else ws.send('done:' + batch);
      };
      send();
    });
  },
  // One text message of 60 MiB, under the client's 64 MiB cap.
  '/big': (ws) => ws.send(Buffer.alloc(60 * 1024 * 1024, 'b'), { binary: false }),
  // Stops reading (so it never sees the client's close), then writes one binary message of 70 fragments of 1 MiB,
  // one every 10 ms: past the client's 64 MiB cap.
  '/fragments-70': (ws) => {
    ws._socket.pause();
    const piece = Buffer.alloc(1024 * 1024, 'f');
    let sent = 0;
    const timer = setInterval(() => {
      if (ws._socket.destroyed || sent === 70) return clearInterval(timer);
      const opcode = sent === 0 ? 0x2 : 0x0;
      sent += 1;
      const frame = rawFrame(opcode, piece);
      if (sent < 70) frame[0] &= 0x7f;  // FIN only on the last fragment
      ws._socket.write(frame);
    }, 10);
  },
};

function handle(ws, req) {
  const path = req.url;
  log({ event: 'open', path });
  ws.on('message', (data, isBinary) => log({ event: 'message', path, bytes: data.length, binary: isBinary }));
  ws.on('close', (code, reason) => log({ event: 'close', path, code, reason: reason.toString('utf8') }));
  const close = /^\/close\/(\d+|none)$/.exec(path);
  if (close) {
    if (close[1] === 'none') ws.close();
    else ws.close(Number(close[1]));
    return;
  }
  (scripts[path] || (() => {}))(ws);
}

const tls = process.argv.indexOf('--tls');
const server = tls >= 0
  ? https.createServer({ cert: fs.readFileSync(process.argv[tls + 1]), key: fs.readFileSync(process.argv[tls + 2]) })
  : http.createServer();
server.on('connection', () => log({ event: 'tcp' }));
server.on('tlsClientError', (err) => log({ event: 'tls-error', detail: String(err.code || err.message) }));
const wss = new WebSocketServer({ server, maxPayload: 8 * 1024 * 1024 });
wss.on('connection', handle);
server.listen(0, '127.0.0.1', () => log({ event: 'listening', port: server.address().port }));

// Ends with the test process: stdin closes when the parent goes away.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));

// A web-socket peer that breaks the protocol and then goes silent, on Node's plain `net`, 127.0.0.1 and an
// ephemeral port. Usage: node ws_silent_peer.js
// A request for "/<hex>" is upgraded; the peer then writes the bytes <hex> (the bad frame, as given), a valid
// text frame "after", and nothing more: it never answers a close frame and never closes the connection.
// Prints one JSON line per event on stdout; the first is {"event":"listening","port":N}; then "open" with the
// path, "received" with the hex of what the client sent after the upgrade, and "closed" when the connection ends.
'use strict';
const crypto = require('crypto');
const net = require('net');

const log = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function upgrade(socket, head) {
  const path = /^GET (\S+) HTTP\/1\.1\r\n/.exec(head);
  const key = /\r\nsec-websocket-key:\s*(\S+)\r\n/i.exec(head);
  if (!path || !key || !/^\/([0-9a-f]{2})+$/.test(path[1])) {
    socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const accept = crypto.createHash('sha1').update(key[1] + GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  log({ event: 'open', path: path[1] });
  socket.write(Buffer.from(path[1].slice(1), 'hex'));
  socket.write(Buffer.concat([Buffer.from([0x81, 5]), Buffer.from('after')]));
}

const server = net.createServer((socket) => {
  let head = '';
  let upgraded = false;
  socket.on('data', (data) => {
    if (upgraded) {
      log({ event: 'received', hex: data.toString('hex') });
      return;
    }
    head += data.toString('latin1');
    if (!head.includes('\r\n\r\n')) return;
    upgraded = true;
    upgrade(socket, head);
  });
  socket.on('close', () => log({ event: 'closed' }));
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => log({ event: 'listening', port: server.address().port }));

// Ends with the test process: stdin closes when the parent goes away.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));

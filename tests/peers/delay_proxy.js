// A link with a delay: forwards every byte between 127.0.0.1:PORT (printed) and 127.0.0.1:TARGET, each piece
// DELAY_MS after it arrived, in order, both ways (a round trip of twice the delay).
// Usage: node delay_proxy.js TARGET DELAY_MS. Prints {"event":"listening","port":N}; serves until its stdin closes.
'use strict';
const net = require('net');

const target = Number(process.argv[2]);
const delayMs = Number(process.argv[3]);

function later(to, chunk) {
  setTimeout(() => {
    if (!to.destroyed) to.write(chunk);
  }, delayMs);
}

function endLater(to) {
  setTimeout(() => to.end(), delayMs);
}

const server = net.createServer((client) => {
  const upstream = net.connect(target, '127.0.0.1');
  client.setNoDelay(true);
  upstream.setNoDelay(true);
  client.on('data', (chunk) => later(upstream, chunk));
  upstream.on('data', (chunk) => later(client, chunk));
  client.on('end', () => endLater(upstream));
  upstream.on('end', () => endLater(client));
  client.on('error', () => upstream.destroy());
  upstream.on('error', () => client.destroy());
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ event: 'listening', port: server.address().port }) + '\n'));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));

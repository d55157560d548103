// The npm `ws` client's own send-to-receive time against an echo server, as a baseline for the
// reconnecting socket's: connects to the URL in argv[2], sends a small frame and waits for its
// echo argv[3] times in turn, and prints the median round trip in microseconds.
'use strict';
const WebSocket = require('ws');

const url = process.argv[2];
const rounds = Number(process.argv[3] || 200);
const ws = new WebSocket(url);
const times = [];
let sentAt = 0n;

const sendOne = () => {
  sentAt = process.hrtime.bigint();
  ws.send('{"type":"ping","n":1}');
};

ws.on('open', sendOne);
ws.on('message', () => {
  times.push(Number(process.hrtime.bigint() - sentAt) / 1000);
  if (times.length < rounds) return sendOne();
  times.sort((a, b) => a - b);
  process.stdout.write(JSON.stringify({ median_us: times[Math.floor(times.length / 2)] }) + '\n');
  ws.close();
});
ws.on('error', (e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
setTimeout(() => process.exit(2), 20000).unref();

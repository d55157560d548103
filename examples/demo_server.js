// The live demo's server: a small stand-in for the product's server on 127.0.0.1 and an ephemeral port, with a
// ready script of sessions. Its state socket sends a frame at once and then, one step apart, a session appearing,
// a session closing, and the last frame again; every other path answers as the session list needs.
// Usage: node demo_server.js [--step-ms N]   (npm `ws` from tests/peers, which scripts/setup installs)
// Prints {"event":"listening","port":N} as its first line and serves until its stdin closes.
'use strict';
const http = require('http');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', 'tests', 'peers', 'node_modules', 'ws'));

const stepAt = process.argv.indexOf('--step-ms');
const stepMs = stepAt > 0 ? Math.max(50, Number(process.argv[stepAt + 1]) || 2000) : 2000;

function session(name, created, harness) {
  return { name, created, harness };
}

function frame(ts, sessions, labels) {
  return JSON.stringify({
    type: 'state', ts, sessions, labels, activity: {}, lastSent: {}, focus: null, models: {},
    defaultModel: null, task_sessions: [], questions: {},
  });
}

const first = [session('claude1', '2026-12-14T09:00:00Z', 'CL'), session('claude2', '2026-12-14T09:05:00Z', 'CL'),
  session('opencode1', '2026-12-14T09:10:00Z', 'OC')];
const appeared = [...first, session('claude3', '2026-12-14T09:15:00Z', 'CL')];
const closed = appeared.filter((s) => s.name !== 'claude2');
const labels = { claude1: 'release notes' };
const script = [frame(1, first, labels), frame(2, appeared, labels), frame(3, closed, labels), frame(4, closed, labels)];

const answers = {
  'POST /api/state-token': { token: 'demo-state' },
  'GET /api/session-prefs': {},
  'GET /api/sessions/task': { task_sessions: [], heal_tasks: {} },
  'GET /api/sessions': { sessions: closed },
};

const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const answer = answers[`${req.method} ${req.url.split('?')[0]}`] || { ok: true };
    const body = JSON.stringify(answer);
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  });
});

const sockets = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  if (req.url.split('?')[0] !== '/api/state/ws') return socket.destroy();
  sockets.handleUpgrade(req, socket, head, (ws) => {
    script.forEach((text, i) => setTimeout(() => ws.readyState === ws.OPEN && ws.send(text), i * stepMs));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ event: 'listening', port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

// A scripted stand-in for the product's server API, on 127.0.0.1 and an ephemeral port (Node's `http`, so that
// `ws` can serve socket paths on the same port).
// Usage: node api_server.js [--tls CERT KEY]
// Prints {"event":"listening","port":N} as its first line and serves until its stdin closes.
// With --tls the port speaks HTTPS as most front ends do: Node's `http2` offering h2 and http/1.1 in ALPN
// (allowHTTP1), each connection taking what its client picks; the control paths, and only they, are then served on
// a second, plain port, printed as "control_port" (no web sockets in this mode).
//
// Every request outside /_peer/ is answered from the script of its method and path (the target without its
// query): a list of answers taken in turn, the last one repeating. A script under the method "*" serves every
// method of its path. A request with no script gets 404 {"error":"not scripted"}. Each such request is logged as
// received: method, target, headers in order with their names as sent, body bytes.
//
// Control paths (never logged, never scripted):
//   PUT  /_peer/script  {"method":"POST","path":"/api/sessions","answers":[ANSWER, ...]} replaces that script;
//                       ANSWER is {"status":200,"headers":[["name","value"],...],"body":"text" or
//                       "body_base64":"...","delay_ms":0,"open":false,"twice":SPARE}, or
//                       {"drop":true,"delay_ms":0}: the connection is cut after the delay without an answer;
//                       with "open" the body is sent and the answer left open, as an event stream's is, until
//                       the client ends it. SPARE is {"status":200,"body":"text","delay_ms":0}: a second answer
//                       written on the same connection that long after the first (a handler that answers and
//                       then its error path answers again)
//   GET  /_peer/log     the log: [{"method","target","headers":[[name,value],...],"body_base64"}, ...]
//   POST /_peer/reset   forgets every script and the log, drops every open socket and closes idle connections (so
//                       a client opens fresh ones, and never retries a request over a reused connection)
//   POST /_peer/end-connections  ends every connection of the served port (with --tls: an HTTP/2 session with a
//                       GOAWAY, an HTTP/1.1 connection closed at once); without --tls, the idle ones
//
// Web sockets (npm `ws`) on the same port, at any path: each upgrade takes the next CONNECTION of its path's
// socket script in turn (the last repeating; none: the socket stays open and quiet):
//   PUT  /_peer/socket       {"path":"/api/state/ws","connections":[CONNECTION, ...]}
//                            CONNECTION is {"refuse":403} (the upgrade is answered with that status) or
//                            {"frames":[FRAME, ...],"close":{"code":1000,"reason":""},"drop":false}: the frames in
//                            order, then a close frame or, with drop, the TCP connection cut without one.
//                            FRAME is {"text":"..."} or {"sealed":"plaintext"} or {"binary_base64":"..."}, each
//                            with an optional "delay_ms" after the one before and "times" (sent that many times,
//                            as fast as the connection takes them); a text frame's optional "copies" makes it
//                            the text that many times over.
//   POST /_peer/socket-send  {"path":...,"frames":[...],"close":...,"drop":...}: the same, now, on every open
//                            socket of the path
//   GET  /_peer/socket-log   [{"event":"open"|"message"|"close"|"refused","target","at_ms",
//                            "text","binary","plain","code","reason"}, ...]; "open" and "refused" also carry
//                            the upgrade request's "headers" [[name,value],...] as sent
//   PUT  /_peer/agent        {"eph_seed_hex","app_public_hex","grant_id_hex"}: the peer becomes the rescue agent
//                            of that grant (@noble): its X25519 secret from the Ed25519 seed, the shared secret
//                            with the app's public key, HKDF-SHA256 salted with the grant id into the
//                            "agent->app" key (sealing) and the "app->agent" key (opening); numbers restart at 0.
// Sealed frames are {"ct":<base64 of ChaCha20-Poly1305>,"n":k,"type":"sealed"}, k counting 1, 2, ...; the nonce
// is four zero bytes and k little-endian. A message that opens (an integer n above the last one opened, canonical
// base64, a good tag) is logged with its plaintext as "plain". Without an agent nothing is sealed or opened.
// Logged requests also carry "nostr_auth": whether an "authorization: Nostr <base64 event>" header holds a
// kind-27235 event that verifies (nostr-tools) for this method and URL, and "event_valid": whether a JSON body's
// "event" member verifies.
// Every log entry carries "at_ms", the server's monotonic clock in milliseconds, and a request's entry
// "client_port", the port of the connection it came on, and "http_version" ("1.1", "2.0").
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const { WebSocketServer } = require('ws');

const now = () => Number(process.hrtime.bigint() / 1000n) / 1000;

const scripts = new Map();
let received = [];
const socketScripts = new Map();
let socketLog = [];
const openSockets = new Set();
let sealedSent = 0;
let sealedOpened = 0;
let agent = null; // { sealKey, openKey }
let noble = null;
let verifyEvent = null;

const notScripted = { status: 404, headers: [['content-type', 'application/json']], body: Buffer.from('{"error":"not scripted"}'), delayMs: 0 };

function normalise(answer) {
  const body = answer.body_base64 !== undefined ? Buffer.from(answer.body_base64, 'base64') : Buffer.from(answer.body || '', 'utf8');
  return { status: answer.status || 200, headers: answer.headers || [], body, delayMs: answer.delay_ms || 0, drop: answer.drop === true, open: answer.open === true, twice: answer.twice };
}

function nextAnswer(method, path) {
  const script = scripts.get(`${method} ${path}`) || scripts.get(`* ${path}`);
  if (!script) return notScripted;
  const answer = script.answers[Math.min(script.taken, script.answers.length - 1)];
  script.taken += 1;
  return answer;
}

function send(res, answer) {
  const headers = answer.headers.flat();
  if (!answer.open && !answer.headers.some(([name]) => name.toLowerCase() === 'content-length')) {
    headers.push('content-length', String(answer.body.length));
  }
  res.writeHead(answer.status, headers);
  if (answer.open) res.write(answer.body);
  else res.end(answer.body);
}

// A second answer to the request just answered, written raw on its connection.
function spare(socket, twice) {
  const body = Buffer.from(twice.body || '', 'utf8');
  if (socket.destroyed) return;
  socket.write(`HTTP/1.1 ${twice.status || 200} Spare\r\ncontent-length: ${body.length}\r\n\r\n`);
  socket.write(body);
}

function json(res, status, value) {
  send(res, { status, headers: [['content-type', 'application/json']], body: Buffer.from(JSON.stringify(value)) });
}

const controls = {
  'PUT /_peer/script': (res, body) => {
    const script = JSON.parse(body.toString('utf8'));
    if (!Array.isArray(script.answers) || script.answers.length === 0) return json(res, 400, { error: 'no answers' });
    scripts.set(`${script.method} ${script.path}`, { answers: script.answers.map(normalise), taken: 0 });
    json(res, 200, { ok: true });
  },
  'GET /_peer/log': (res) => json(res, 200, received),
  'POST /_peer/reset': (res) => {
    scripts.clear();
    received = [];
    socketScripts.clear();
    for (const ws of openSockets) ws.terminate();
    openSockets.clear();
    socketLog = [];
    sealedSent = 0;
    sealedOpened = 0;
    agent = null;
    endConnections();
    json(res, 200, { ok: true });
  },
  'POST /_peer/end-connections': (res) => {
    endConnections();
    json(res, 200, { ok: true });
  },
  'PUT /_peer/agent': (res, body) => {
    const setup = JSON.parse(body.toString('utf8'));
    const { ed25519, x25519, hkdf, sha256 } = noble;
    const secret = ed25519.utils.toMontgomerySecret(Buffer.from(setup.eph_seed_hex, 'hex'));
    const shared = x25519.getSharedSecret(secret, Buffer.from(setup.app_public_hex, 'hex'));
    const salt = Buffer.from(setup.grant_id_hex, 'hex');
    const key = (info) => hkdf(sha256, shared, salt, Buffer.from(info, 'utf8'), 32);
    agent = { sealKey: key('vesk-rescue-e2e/1 agent->app'), openKey: key('vesk-rescue-e2e/1 app->agent') };
    sealedSent = 0;
    sealedOpened = 0;
    json(res, 200, { ok: true });
  },
  'PUT /_peer/socket': (res, body) => {
    const script = JSON.parse(body.toString('utf8'));
    if (!Array.isArray(script.connections) || script.connections.length === 0) return json(res, 400, { error: 'no connections' });
    socketScripts.set(script.path, { connections: script.connections, taken: 0 });
    json(res, 200, { ok: true });
  },
  'POST /_peer/socket-send': (res, body) => {
    const play = JSON.parse(body.toString('utf8'));
    let count = 0;
    for (const ws of openSockets) {
      if (ws.peerPath === play.path) {
        perform(ws, play);
        count += 1;
      }
    }
    json(res, 200, { sockets: count });
  },
  'GET /_peer/socket-log': (res) => json(res, 200, socketLog),
};

function nonceOf(n) {
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64LE(BigInt(n), 4);
  return nonce;
}

function seal(plaintext) {
  sealedSent += 1;
  const sealed = noble.chacha20poly1305(agent.sealKey, nonceOf(sealedSent)).encrypt(Buffer.from(plaintext, 'utf8'));
  return JSON.stringify({ ct: Buffer.from(sealed).toString('base64'), n: sealedSent, type: 'sealed' });
}

// The plaintext of a sealed frame from the app, or undefined.
function open(text) {
  if (!agent) return undefined;
  let frame;
  try {
    frame = JSON.parse(text);
  } catch (e) {
    return undefined;
  }
  if (!frame || frame.type !== 'sealed' || !Number.isInteger(frame.n) || frame.n <= sealedOpened) return undefined;
  if (typeof frame.ct !== 'string' || Buffer.from(frame.ct, 'base64').toString('base64') !== frame.ct) return undefined;
  let plain;
  try {
    plain = noble.chacha20poly1305(agent.openKey, nonceOf(frame.n)).decrypt(Buffer.from(frame.ct, 'base64'));
  } catch (e) {
    return undefined;
  }
  sealedOpened = frame.n;
  return Buffer.from(plain).toString('utf8');
}

// Whether the authorization header holds a kind-27235 event that verifies for this request.
function nostrAuth(req) {
  const header = req.headers.authorization;
  if (typeof header !== 'string' || !header.startsWith('Nostr ')) return undefined;
  try {
    const event = JSON.parse(Buffer.from(header.slice(6), 'base64').toString('utf8'));
    const tag = (name) => (event.tags.find((t) => t[0] === name) || [])[1];
    const url = `http://${req.headers.host}${req.url}`;
    return event.kind === 27235 && verifyEvent(event) && tag('method') === req.method && tag('u') === url;
  } catch (e) {
    return false;
  }
}

function eventValid(body) {
  try {
    const parsed = JSON.parse(body.toString('utf8'));
    if (!parsed || typeof parsed.event !== 'object' || parsed.event === null) return undefined;
    return verifyEvent(parsed.event);
  } catch (e) {
    return undefined;
  }
}

// Plays one connection script on an open socket: frames in order, then a close or a cut. A frame sent many times
// goes as fast as the connection takes it; what comes after it waits until it has all gone.
function perform(ws, play) {
  let at = 0;
  let gate = Promise.resolve();
  const later = (delay, fn) => {
    at += delay || 0;
    setTimeout(() => {
      gate = gate.then(() => (ws.readyState === ws.OPEN ? fn() : undefined));
    }, at);
  };
  const sendOne = (frame) => {
    if (frame.binary_base64 !== undefined) ws.send(Buffer.from(frame.binary_base64, 'base64'), { binary: true });
    else if (frame.sealed !== undefined) {
      if (agent) ws.send(seal(frame.sealed));
    }
    else ws.send(frame.copies ? frame.text.repeat(frame.copies) : frame.text);
  };
  const sendAll = (frame) => new Promise((resolve) => {
    let left = frame.times || 1;
    const more = () => {
      while (left > 0 && ws.readyState === ws.OPEN && ws.bufferedAmount < (1 << 20)) {
        sendOne(frame);
        left -= 1;
      }
      if (left > 0 && ws.readyState === ws.OPEN) setImmediate(more);
      else resolve();
    };
    more();
  });
  for (const frame of play.frames || []) later(frame.delay_ms, () => (frame.times > 1 ? sendAll(frame) : sendOne(frame)));
  if (play.drop) later(play.drop_delay_ms, () => ws.terminate());
  else if (play.close) {
    // Code 0: a close frame without a status.
    later(play.close.delay_ms, () => (play.close.code ? ws.close(play.close.code, play.close.reason || '') : ws.close()));
  }
}

const sockets = new WebSocketServer({ noServer: true });

function upgrade(req, socket, head) {
  const path = req.url.split('?')[0];
  const script = socketScripts.get(path);
  const connection = script ? script.connections[Math.min(script.taken, script.connections.length - 1)] : {};
  if (script) script.taken += 1;
  if (connection.refuse) {
    socketLog.push({ event: 'refused', target: req.url, at_ms: now(), headers: pairs(req.rawHeaders) });
    socket.end(`HTTP/1.1 ${connection.refuse} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  sockets.handleUpgrade(req, socket, head, (ws) => {
    ws.peerPath = path;
    openSockets.add(ws);
    socketLog.push({ event: 'open', target: req.url, at_ms: now(), headers: pairs(req.rawHeaders) });
    ws.on('message', (data, isBinary) => {
      const entry = { event: 'message', target: req.url, at_ms: now(), binary: isBinary };
      if (isBinary) entry.bytes_base64 = data.toString('base64');
      else {
        entry.text = data.toString('utf8');
        const plain = open(entry.text);
        if (plain !== undefined) entry.plain = plain;
      }
      socketLog.push(entry);
    });
    ws.on('close', (code, reason) => {
      openSockets.delete(ws);
      socketLog.push({ event: 'close', target: req.url, at_ms: now(), code, reason: reason.toString('utf8') });
    });
    perform(ws, connection);
  });
}

function pairs(rawHeaders) {
  const out = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) out.push([rawHeaders[i], rawHeaders[i + 1]]);
  return out;
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const path = req.url.split('?')[0];
    if (path.startsWith('/_peer/')) {
      const control = controls[`${req.method} ${path}`];
      return control ? control(res, body) : json(res, 404, { error: 'no such control' });
    }
    received.push({
      method: req.method,
      target: req.url,
      headers: pairs(req.rawHeaders),
      body_base64: body.toString('base64'),
      at_ms: now(),
      nostr_auth: nostrAuth(req),
      event_valid: eventValid(body),
      client_port: req.socket.remotePort,
      http_version: req.httpVersion,
    });
    const answer = nextAnswer(req.method, path);
    const socket = req.socket;
    if (answer.twice) res.on('finish', () => setTimeout(() => spare(socket, answer.twice), answer.twice.delay_ms || 0));
    const reply = answer.drop ? () => req.socket.destroy() : () => send(res, answer);
    if (answer.delayMs > 0) setTimeout(reply, answer.delayMs);
    else reply();
  });
}

const tlsAt = process.argv.indexOf('--tls');
const tls = tlsAt < 0 ? null : { cert: fs.readFileSync(process.argv[tlsAt + 1]), key: fs.readFileSync(process.argv[tlsAt + 2]) };
const server = tls ? http2.createSecureServer({ ...tls, allowHTTP1: true }, handle) : http.createServer(handle);
// With --tls, the controls on a plain port of their own: a client of the served port never meets them.
const controlServer = tls ? http.createServer((req, res) => (req.url.startsWith('/_peer/') ? handle(req, res) : json(res, 404, { error: 'controls only' }))) : null;
const tlsConnections = new Set();
const sessions = new Set();
if (tls) {
  server.on('secureConnection', (socket) => {
    tlsConnections.add(socket);
    socket.on('close', () => tlsConnections.delete(socket));
  });
  server.on('session', (session) => {
    sessions.add(session);
    session.on('close', () => sessions.delete(session));
  });
} else {
  server.on('upgrade', upgrade);
}

function endConnections() {
  if (!tls) return server.closeIdleConnections();
  for (const session of sessions) session.close();
  for (const socket of tlsConnections) {
    if (socket.alpnProtocol !== 'h2') socket.destroy();
  }
}

function listening(ports) {
  process.stdout.write(JSON.stringify({ event: 'listening', ...ports }) + '\n');
}

Promise.all([
  import('@noble/curves/ed25519.js'),
  import('@noble/hashes/hkdf.js'),
  import('@noble/hashes/sha2.js'),
  import('@noble/ciphers/chacha.js'),
  import('nostr-tools'),
]).then(([curves, hkdf, sha2, chacha, nostr]) => {
  noble = { ed25519: curves.ed25519, x25519: curves.x25519, hkdf: hkdf.hkdf, sha256: sha2.sha256, chacha20poly1305: chacha.chacha20poly1305 };
  verifyEvent = nostr.verifyEvent;
  server.listen(0, '127.0.0.1', () => {
    if (!controlServer) return listening({ port: server.address().port });
    controlServer.listen(0, '127.0.0.1', () =>
      listening({ port: server.address().port, control_port: controlServer.address().port }));
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

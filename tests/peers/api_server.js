// A scripted stand-in for the product's server API, on 127.0.0.1 and an ephemeral port (Node's `http`, so that
// `ws` can serve socket paths on the same port).
// Usage: node api_server.js
// Prints {"event":"listening","port":N} as its first line and serves until its stdin closes.
//
// Every request outside /_peer/ is answered from the script of its method and path (the target without its
// query): a list of answers taken in turn, the last one repeating. A script under the method "*" serves every
// method of its path. A request with no script gets 404 {"error":"not scripted"}. Each such request is logged as
// received: method, target, headers in order with their names as sent, body bytes.
//
// Control paths (never logged, never scripted):
//   PUT  /_peer/script  {"method":"POST","path":"/api/sessions","answers":[ANSWER, ...]} replaces that script;
//                       ANSWER is {"status":200,"headers":[["name","value"],...],"body":"text" or
//                       "body_base64":"...","delay_ms":0}
//   GET  /_peer/log     the log: [{"method","target","headers":[[name,value],...],"body_base64"}, ...]
//   POST /_peer/reset   forgets every script and the log
'use strict';
const http = require('http');

const scripts = new Map();
let received = [];

const notScripted = { status: 404, headers: [['content-type', 'application/json']], body: Buffer.from('{"error":"not scripted"}'), delayMs: 0 };

function normalise(answer) {
  const body = answer.body_base64 !== undefined ? Buffer.from(answer.body_base64, 'base64') : Buffer.from(answer.body || '', 'utf8');
  return { status: answer.status || 200, headers: answer.headers || [], body, delayMs: answer.delay_ms || 0 };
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
  if (!answer.headers.some(([name]) => name.toLowerCase() === 'content-length')) {
    headers.push('content-length', String(answer.body.length));
  }
  res.writeHead(answer.status, headers);
  res.end(answer.body);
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
    json(res, 200, { ok: true });
  },
};

function pairs(rawHeaders) {
  const out = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) out.push([rawHeaders[i], rawHeaders[i + 1]]);
  return out;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const path = req.url.split('?')[0];
    if (path.startsWith('/_peer/')) {
      const control = controls[`${req.method} ${path}`];
      return control ? control(res, body) : json(res, 404, { error: 'no such control' });
    }
    received.push({ method: req.method, target: req.url, headers: pairs(req.rawHeaders), body_base64: body.toString('base64') });
    const answer = nextAnswer(req.method, path);
    if (answer.delayMs > 0) setTimeout(() => send(res, answer), answer.delayMs);
    else send(res, answer);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ event: 'listening', port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

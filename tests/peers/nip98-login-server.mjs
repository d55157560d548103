// A loopback login server that checks the NIP-98 authorization header with
// nostr-tools. Prints its port on the first line, serves until stdin closes.
//   POST <any path>: validates the header for this URL and POST, then answers
//   by the first path segment that names an answer (so a base URL may carry it):
//     session -> 200 {"token","pubkey","issued_at","expires_at", plus "extra"}
//     unauthorized -> 403 {"error":"unauthorized_pubkey"}
//     unauthorised-with-key -> 403 {"error":"unauthorised_pubkey","pubkey":"ab"}
//     expired -> 401 {"error":"expired"}
//     broken -> 500 "<html>down</html>"
//     no-expiry -> 200 without expires_at
//     not-a-principal -> 403 {"error":"not_a_principal"}
//   A header that does not validate -> 400 {"error":"bad_auth: ..."}.
//   GET /last: what the last POST carried, as JSON; GET /count: how many POSTs came.
import http from 'node:http';
import { nip98, verifyEvent } from 'nostr-tools';

let last = null;
let count = 0;
let port = 0;

function reply(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'content-type': type });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

const answers = {
  unauthorized: [403, { error: 'unauthorized_pubkey' }],
  'unauthorised-with-key': [403, { error: 'unauthorised_pubkey', pubkey: 'ab' }],
  expired: [401, { error: 'expired' }],
  'not-a-principal': [403, { error: 'not_a_principal' }],
  broken: [500, '<html>down</html>'],
};

const server = http.createServer(async (req, res) => {
  if (req.method === 'GET' && req.url === '/last') return reply(res, 200, last);
  if (req.method === 'GET' && req.url === '/count') return reply(res, 200, count);
  count += 1;
  let body = '';
  for await (const chunk of req) body += chunk;
  const header = req.headers['authorization'] || '';
  const url = `http://127.0.0.1:${port}${req.url}`;
  let event = null;
  let problem = null;
  try {
    event = JSON.parse(Buffer.from(header.replace(/^Nostr /, ''), 'base64').toString('utf8'));
    if (!(await nip98.validateToken(header, url, req.method))) problem = 'token refused';
    else if (!verifyEvent(event)) problem = 'bad signature';
  } catch (e) {
    problem = String(e && e.message || e);
  }
  last = { method: req.method, url, header, content_type: req.headers['content-type'] ?? null,
           raw_headers: req.rawHeaders, body, event, problem };
  if (problem) return reply(res, 400, { error: `bad_auth: ${problem}` });
  const segments = req.url.split('?')[0].split('/');
  const name = segments.find((s) => answers[s] || s === 'no-expiry') ?? segments.pop();
  if (answers[name]) return reply(res, ...answers[name], answers[name][0] === 500 ? 'text/html' : undefined);
  if (name === 'no-expiry') return reply(res, 200, { token: 't', pubkey: event.pubkey, issued_at: 1 });
  return reply(res, 200, { token: 'tok-1', pubkey: event.pubkey, issued_at: 100, expires_at: 200, extra: [1] });
});

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`${port}\n`);
});
process.stdin.resume();
process.stdin.on('end', () => { server.close(); process.exit(0); });

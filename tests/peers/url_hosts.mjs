// Reads links the way browsers do, with Node's WHATWG `URL`, and says which
// host a fetch would reach. Standard input: a JSON array of links; a link
// without a scheme is read as the shell opens it, after "https://". Standard
// output: a JSON array with, per link, null when `URL` refuses it or gives
// another scheme, else { host, kind, reachesPrivate }: `host` is `URL`'s
// hostname, `kind` "v4", "v6" or "name", and `reachesPrivate` whether the
// host is an address outside the public ranges, any IPv6 literal, a name that
// stays on the device or the local network, or the media host (argument 1).
import { readFileSync } from 'node:fs';
import { BlockList, isIPv4 } from 'node:net';

const mediaHost = process.argv[2];

const notPublicV4 = new BlockList();
for (const [net, prefix] of [['0.0.0.0', 8], ['10.0.0.0', 8], ['100.64.0.0', 10], ['127.0.0.0', 8],
  ['169.254.0.0', 16], ['172.16.0.0', 12], ['192.168.0.0', 16], ['224.0.0.0', 4], ['240.0.0.0', 4]]) {
  notPublicV4.addSubnet(net, prefix, 'ipv4');
}

const hasScheme = (link) => /^[\x00-\x20]*[A-Za-z][A-Za-z0-9+.\-]*:/.test(link.replace(/[\t\n\r]/g, ''));

function read(link) {
  let url;
  try {
    url = new URL(hasScheme(link) ? link : `https://${link}`);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const host = url.hostname;
  if (host.startsWith('[')) return { host, kind: 'v6', reachesPrivate: true };
  const name = host.replace(/\.+$/, '');
  if (isIPv4(name)) return { host, kind: 'v4', reachesPrivate: notPublicV4.check(name, 'ipv4') };
  const reachesPrivate = name === 'localhost' || name === mediaHost ||
    ['.localhost', '.local', '.internal'].some((suffix) => name.endsWith(suffix));
  return { host, kind: 'name', reachesPrivate };
}

const links = JSON.parse(readFileSync(0, 'utf8'));
process.stdout.write(JSON.stringify(links.map(read)));

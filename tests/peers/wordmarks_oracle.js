// Finds brand word marks with JavaScript's own regular expressions, whose
// indices are UTF-16 code units. Reads a JSON array of texts on standard
// input; writes one array of hits per text.
'use strict';
const fs = require('fs');

const ci = (word) =>
  [...word].map((c) => (/[a-z]/i.test(c) ? `[${c.toLowerCase()}${c.toUpperCase()}]` : c)).join('');
const LB = String.raw`(?<![A-Za-z0-9_./@:~\\-])`;
const LA = String.raw`(?![A-Za-z0-9_@/\\-]|\.[A-Za-z0-9_])`;
const patterns = [
  [new RegExp(`${LB}(${ci('vesk')})(?:[ \\t]+(${ci('kestrin')}|${ci('corvane')}))?${LA}`, 'g'),
    (m) => (m[2] !== undefined ? ['VeskProduct', m[2].toUpperCase()] : ['Vesk', null])],
  [new RegExp(`${LB}(${ci('pall')}[ ]?${ci('wick')})${LA}`, 'g'), () => ['Pallwick', null]],
  [new RegExp(`${LB}(${ci('dunmere')})(${ci('os')})?${LA}`, 'g'),
    (m) => [m[2] !== undefined ? 'DunmereOs' : 'Dunmere', null]],
];

const texts = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = texts.map((text) => {
  const hits = [];
  for (const [re, kind] of patterns) {
    for (const m of text.matchAll(re)) {
      const [k, product] = kind(m);
      hits.push({ start: m.index, end: m.index + m[0].length, kind: k, product });
    }
  }
  return hits.sort((a, b) => a.start - b.start);
});
process.stdout.write(JSON.stringify(out));

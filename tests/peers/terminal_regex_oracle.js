// Runs the terminal renderer's pattern texts with JavaScript's own regular
// expressions. Reads {"patterns": [{"name", "text"}], "subjects": [...]} on
// standard input; writes, per pattern and subject, every match as
// [start, end, group texts (null when a group did not take part)], with
// positions in UTF-16 code units.
'use strict';
const fs = require('fs');

const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = {};
for (const { name, text } of input.patterns) {
  const re = new RegExp(text, 'g');
  out[name] = input.subjects.map((subject) =>
    [...subject.matchAll(re)].map((m) => [m.index, m.index + m[0].length, m.slice(1).map((g) => (g === undefined ? null : g))]));
}
process.stdout.write(JSON.stringify(out));

// Feeds terminal output to xterm.js's headless terminal and writes what it
// holds. Reads on standard input a JSON object {cols, rows, cases: [base64]};
// writes one JSON result per case: every cell as [text, width, fg, bg, flags]
// (colours: null default, ["p", index], ["r", 0xRRGGBB]; flags: b bold,
// i italic, u underline, s strikethrough, v inverse, d faint, h invisible), the cursor and the title.
'use strict';
const fs = require('fs');
const { Terminal } = require('@xterm/headless');

const colour = (cell, fg) => {
  if (fg ? cell.isFgDefault() : cell.isBgDefault()) return null;
  const value = fg ? cell.getFgColor() : cell.getBgColor();
  return (fg ? cell.isFgPalette() : cell.isBgPalette()) ? ['p', value] : ['r', value];
};

const flags = (cell) =>
  (cell.isBold() ? 'b' : '') + (cell.isItalic() ? 'i' : '') + (cell.isUnderline() ? 'u' : '') +
  (cell.isStrikethrough() ? 's' : '') + (cell.isInverse() ? 'v' : '') + (cell.isDim() ? 'd' : '') +
  (cell.isInvisible() ? 'h' : '');

async function run(cols, rows, bytes) {
  const term = new Terminal({ cols, rows, allowProposedApi: true, scrollback: 100 });
  let title = null;
  term.onTitleChange((t) => { title = t; });
  await new Promise((resolve) => term.write(bytes, resolve));
  const buffer = term.buffer.active;
  const cells = [];
  for (let y = 0; y < rows; ++y) {
    const line = buffer.getLine(buffer.viewportY + y);
    const row = [];
    for (let x = 0; x < cols; ++x) {
      const cell = line.getCell(x);
      row.push([cell.getChars(), cell.getWidth(), colour(cell, true), colour(cell, false), flags(cell)]);
    }
    cells.push(row);
  }
  const cursor = [Math.min(buffer.cursorX, cols - 1), buffer.cursorY];
  term.dispose();
  return { cells, cursor, title: title || null };
}

(async () => {
  const input = JSON.parse(fs.readFileSync(0, 'utf8'));
  const out = [];
  for (const c of input.cases) out.push(await run(input.cols, input.rows, Buffer.from(c, 'base64')));
  process.stdout.write(JSON.stringify(out));
})();

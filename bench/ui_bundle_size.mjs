// The interface bundle's size as the agent embeds it: every file of ui/build (after `npm run build`),
// raw, gzip (level 9) and brotli (quality 11), each file compressed on its own and summed, as total,
// JavaScript, CSS and fonts. Target: JavaScript under 150 kB gzip.
//
//   node bench/ui_bundle_size.mjs [ui/build]

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, extname } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const root = process.argv[2] ?? new URL('../ui/build', import.meta.url).pathname;
const targetJsGzip = 150_000;

const kinds = [
  ['JavaScript', new Set(['.js', '.mjs'])],
  ['CSS', new Set(['.css'])],
  ['fonts', new Set(['.woff', '.woff2', '.ttf', '.otf'])],
];

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

function sizes(bytes) {
  return {
    raw: bytes.length,
    gzip: gzipSync(bytes, { level: 9 }).length,
    brotli: brotliCompressSync(bytes, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
    }).length,
  };
}

const empty = () => ({ raw: 0, gzip: 0, brotli: 0, files: 0 });
const totals = Object.fromEntries([['total', empty()], ...kinds.map(([kind]) => [kind, empty()])]);
const add = (sum, size) => {
  sum.raw += size.raw;
  sum.gzip += size.gzip;
  sum.brotli += size.brotli;
  sum.files += 1;
};

for (const path of files(root)) {
  const size = sizes(readFileSync(path));
  add(totals.total, size);
  const kind = kinds.find(([, extensions]) => extensions.has(extname(path)));
  if (kind) add(totals[kind[0]], size);
  if (process.env.VERBOSE) console.log(relative(root, path), size);
}

const kB = (n) => (n / 1000).toFixed(1).padStart(8) + ' kB';
console.log(`${root}`);
console.log(`${'part'.padEnd(12)}${'files'.padStart(6)}${'raw'.padStart(12)}${'gzip'.padStart(12)}${'brotli'.padStart(12)}`);
for (const [name, sum] of Object.entries(totals)) {
  console.log(`${name.padEnd(12)}${String(sum.files).padStart(6)}${kB(sum.raw)}${kB(sum.gzip)}${kB(sum.brotli)}`);
}
const met = totals.JavaScript.gzip < targetJsGzip;
console.log(`JavaScript gzip ${kB(totals.JavaScript.gzip).trim()}: target under 150 kB ${met ? 'met' : 'missed'}`);
process.exitCode = met ? 0 : 1;

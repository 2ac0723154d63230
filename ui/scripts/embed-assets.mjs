// Turns the built front-end folder into a C++ source file holding every file
// Brotli-compressed (RFC 7932), the SHA-256 source expressions of the scripts
// for the content security policy, and the inline-script hashes of each page.
// Usage: node scripts/embed-assets.mjs <dist folder> <output .cpp>
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants as zlib } from 'node:zlib';

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: embed-assets.mjs <dist folder> <output .cpp>');
  process.exit(2);
}

const MIME = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  mjs: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  json: 'application/json',
  svg: 'image/svg+xml',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  webp: 'image/webp',
  gif: 'image/gif',
  ico: 'image/x-icon',
  woff2: 'font/woff2',
  woff: 'font/woff',
  ttf: 'font/ttf',
  txt: 'text/plain; charset=utf-8',
};
const TEXT = new Set(['html', 'js', 'mjs', 'css', 'json', 'svg', 'txt']);

function extension(path) {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
}

function listFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...listFiles(full));
    else out.push(full);
  }
  return out;
}

function sha256Source(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// The page scripts first (console, main window), then the shared chunk, then
// the chunks loaded on demand: the order in which the policy lists them.
function scriptRank(key) {
  const name = key.slice(key.lastIndexOf('/') + 1);
  if (name.startsWith('console-')) return 0;
  if (name.startsWith('main-')) return 1;
  if (name.startsWith('app-')) return 2;
  return 3;
}

// Hashes of inline <script> elements. Inline <style> elements need none: the
// policy already allows inline styles, and a hash in style-src would make the
// engine ignore that 'unsafe-inline' and block every style attribute.
function inlineScriptHashes(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    if (m[2].length === 0) continue;
    hashes.push(sha256Source(Buffer.from(m[2], 'utf8')));
  }
  return hashes;
}

// A C++ string literal that holds any bytes: printable ASCII as is, everything
// else as three-digit octal escapes (which, unlike \x, never run on).
function cppLiteral(bytes, indent) {
  const lines = [];
  let line = '';
  for (const b of bytes) {
    let escaped;
    if (b === 0x22) escaped = '\\"';
    else if (b === 0x5c) escaped = '\\\\';
    else if (b === 0x3f) escaped = '\\?';
    else if (b >= 0x20 && b < 0x7f) escaped = String.fromCharCode(b);
    else escaped = `\\${b.toString(8).padStart(3, '0')}`;
    line += escaped;
    if (line.length >= 120) {
      lines.push(`${indent}"${line}"`);
      line = '';
    }
  }
  if (line.length > 0 || lines.length === 0) lines.push(`${indent}"${line}"`);
  return lines.join('\n');
}

function cppString(text) {
  return cppLiteral(Buffer.from(text, 'utf8'), '');
}

const files = listFiles(distDir)
  .map((full) => ({ full, key: `/${relative(distDir, full).split(sep).join('/')}` }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

if (!files.some((f) => f.key === '/index.html')) {
  console.error(`${distDir} holds no index.html: was the front-end built?`);
  process.exit(1);
}

const assets = files.map(({ full, key }) => {
  const raw = readFileSync(full);
  const ext = extension(key);
  const mode = TEXT.has(ext) ? zlib.BROTLI_MODE_TEXT : ext === 'woff2' || ext === 'woff' || ext === 'ttf' ? zlib.BROTLI_MODE_FONT : zlib.BROTLI_MODE_GENERIC;
  const compressed = brotliCompressSync(raw, {
    params: {
      [zlib.BROTLI_PARAM_MODE]: mode,
      [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY,
      [zlib.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  return { key, raw, compressed, mime: MIME[ext] ?? 'application/octet-stream' };
});

const scripts = assets
  .filter((a) => ['js', 'mjs'].includes(extension(a.key)))
  .sort((a, b) => scriptRank(a.key) - scriptRank(b.key) || (a.key < b.key ? -1 : 1));
const scriptHashes = scripts.map((a) => sha256Source(a.raw));

const pages = assets
  .filter((a) => extension(a.key) === 'html')
  .map((a) => ({ key: a.key, hashes: inlineScriptHashes(a.raw.toString('utf8')) }));

const out = [];
out.push('// Generated from the built front-end by ui/scripts/embed-assets.mjs; do not edit.');
out.push('#include "app/config/assets.hpp"');
out.push('');
out.push('#include <array>');
out.push('');
out.push('namespace corv::app {');
out.push('namespace {');
out.push('');
assets.forEach((a, i) => {
  out.push(`// ${a.key}: ${a.raw.length} bytes, ${a.compressed.length} stored`);
  out.push(`constexpr char kData${i}[] =`);
  out.push(`${cppLiteral(a.compressed, '    ')};`);
  out.push('');
});
out.push(`constexpr std::array<EmbeddedAsset, ${assets.length}> kAssets{{`);
assets.forEach((a, i) => {
  out.push(
    `    {${cppString(a.key)}, ${cppString(a.mime)}, std::string_view(kData${i}, sizeof(kData${i}) - 1), ${a.raw.length}},`,
  );
});
out.push('}};');
out.push('');
out.push(`constexpr std::array<std::string_view, ${scriptHashes.length}> kScriptHashes{{`);
for (const h of scriptHashes) out.push(`    ${cppString(h)},`);
out.push('}};');
out.push('');
pages.forEach((p, i) => {
  out.push(`constexpr std::array<std::string_view, ${p.hashes.length}> kPageHashes${i}{{`);
  for (const h of p.hashes) out.push(`    ${cppString(h)},`);
  out.push('}};');
});
out.push('');
out.push('struct PageHashes {');
out.push('    std::string_view page;');
out.push('    std::span<const std::string_view> hashes;');
out.push('};');
out.push('');
out.push(`const std::array<PageHashes, ${pages.length}> kPages{{`);
pages.forEach((p, i) => out.push(`    {${cppString(p.key)}, kPageHashes${i}},`));
out.push('}};');
out.push('');
out.push('}  // namespace');
out.push('');
out.push('std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }');
out.push('');
out.push('std::span<const std::string_view> script_hashes() { return kScriptHashes; }');
out.push('');
out.push('std::span<const std::string_view> page_hashes(std::string_view page) {');
out.push('    for (const auto& entry : kPages) {');
out.push('        if (entry.page == page) return entry.hashes;');
out.push('    }');
out.push('    return {};');
out.push('}');
out.push('');
out.push('}  // namespace corv::app');
out.push('');

mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(outFile, out.join('\n'));

const stored = assets.reduce((n, a) => n + a.compressed.length, 0);
const plain = assets.reduce((n, a) => n + a.raw.length, 0);
console.log(`embedded ${assets.length} files: ${stored} bytes stored for ${plain} bytes, ${scriptHashes.length} script hashes`);

// Installs the front-end's npm packages with `npm ci`, but only when
// node_modules is missing or was installed from another package-lock.json.
// Usage: node scripts/ensure-deps.mjs <stamp file>
// The stamp file is rewritten only when it is missing or packages were
// installed, so that the build steps after it run again only then.
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..');
const stamp = process.argv[2];
if (!stamp) {
  console.error('usage: ensure-deps.mjs <stamp file>');
  process.exit(2);
}

const lock = readFileSync(join(uiDir, 'package-lock.json'));
const lockHash = createHash('sha256').update(lock).digest('hex');
const marker = join(uiDir, 'node_modules', '.corv-lock-sha256');

const installedHash = existsSync(marker) ? readFileSync(marker, 'utf8').trim() : '';
let installed = false;
if (installedHash !== lockHash) {
  console.log('npm ci: installing the front-end packages');
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const run = spawnSync(npm, ['ci', '--no-audit', '--no-fund'], { cwd: uiDir, stdio: 'inherit' });
  if (run.status !== 0) {
    console.error(`npm ci failed (${run.error?.message ?? `exit status ${run.status}`})`);
    process.exit(1);
  }
  writeFileSync(marker, `${lockHash}\n`);
  installed = true;
}

if (installed || !existsSync(stamp) || readFileSync(stamp, 'utf8').trim() !== lockHash) {
  mkdirSync(dirname(stamp), { recursive: true });
  writeFileSync(stamp, `${lockHash}\n`);
}

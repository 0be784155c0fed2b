// The restore in Chromium against portavex.exe under Wine: a fingerprint with
// one damaged file. The results page lists that file as failed and the intact
// one as restored, the file in place survives, and neither reloading the
// results nor going back and forth restores again.
//
// Needs the Windows build (PORTAVEX_WINDOWS_BUILD, default build/windows)
// and Wine; skipped without them.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freshPrefix, openBrowser, screenshot, startWindowsProgram, tempFolder, wineEnv, windowsProgram } from './harness.mjs';

const exe = windowsProgram;
const runnable = existsSync(exe) && existsSync('/usr/bin/wine');
const prefix = path.join(path.dirname(exe), 'browser-restore-prefix');
const folder = path.join(prefix, 'drive_c/PortavexBrowser');
const winFolder = 'C:\\PortavexBrowser';
const oldDamaged = 'the intact file on this machine\r\n';
const newContent = (name) => `new content of ${name}\r\n`.repeat(3000);

let program;
let browser;
let page;
let workDir;


// A plain fingerprint of good.txt and damaged.txt in which damaged.txt's
// CRC-32 no longer fits its data.
function placeFingerprint(file) {
  const script = `
import io, json, struct, sys, zipfile, zlib
out, folder, good, damaged = sys.argv[1:5]
names = {"good.txt": good, "damaged.txt": damaged}
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("manifest.json", json.dumps({"files": {folder + "\\\\" + n: "filesRoot/" + n for n in names}}))
    for n, data in names.items():
        z.writestr("filesRoot/%s/%s" % (n, n), data)
data = bytearray(buf.getvalue())
crc = struct.pack("<I", zlib.crc32(damaged.encode()))
at = data.find(crc)
while at >= 0:
    data[at] ^= 1
    at = data.find(crc, at + 4)
open(out, "wb").write(bytes(data))
`;
  execFileSync('python3', ['-c', script, file, winFolder, newContent('good.txt'), newContent('damaged.txt')]);
}

before(async () => {
  if (!runnable) return;
  freshPrefix(prefix);
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'damaged.txt'), oldDamaged);
  workDir = tempFolder('pvx-browser-wine-');
  placeFingerprint(path.join(workDir, 'fingerprint.zip'));
  program = await startWindowsProgram(prefix, {}, { workDir });
  browser = await openBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

test('a restore under Wine lists the damaged file as failed, keeps it, and never runs twice', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  const posts = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/perform-restore')) posts.push(request.method());
  });
  await page.goto(`${program.url}/restore`, { timeout: 120000 });
  await page.locator('#files input').first().waitFor({ timeout: 120000 });
  for (const box of await page.locator('#files input').all()) await box.check();
  const button = page.locator('#restore button[type="submit"]');
  await Promise.all([page.waitForURL(/\/restore-job\?job=\d+$/, { timeout: 120000 }), button.click()]);

  // The page follows the job until it ends, then shows every item.
  await page.locator('#restore-report').waitFor({ timeout: 300000 });
  await screenshot(page, 'restore-wine-results');
  const rows = {};
  for (const row of await page.locator('#restore-report tbody tr').all()) {
    const name = (await row.locator('td').first().evaluate((td) => td.firstChild.textContent)).trim();
    rows[name] = (await row.locator('.badge').textContent()).trim();
  }
  assert.deepEqual(rows, { [`${winFolder}\\good.txt`]: 'restored', [`${winFolder}\\damaged.txt`]: 'failed' });
  const failures = await page.locator('.alert-danger li').allTextContents();
  assert.equal(failures.length, 1);
  assert.equal(failures[0], `File ${winFolder}\\damaged.txt: the copy in the fingerprint is damaged (checksum error); ` +
    'the file already there was left as it was');
  assert.equal(await page.locator('.alert-success').count(), 0);
  assert.equal(await page.locator('.pvx-check-icon').count(), 0);
  assert.match(await page.locator('#report-file').textContent(), /portavex-restore-\d{8}-\d{6}\.log/);
  assert.equal(readFileSync(path.join(folder, 'damaged.txt'), 'utf8'), oldDamaged);
  assert.equal(readFileSync(path.join(folder, 'good.txt'), 'utf8'), newContent('good.txt'));

  // Reloading, going back to the listing and forward again restore nothing.
  rmSync(path.join(folder, 'good.txt'));
  await page.reload();
  await page.locator('#restore-report').waitFor();
  await page.goBack();
  await page.locator('#restore').waitFor();
  await page.goForward();
  await page.locator('#restore-report').waitFor();
  assert.deepEqual(await page.locator('.alert-danger li').allTextContents(), failures);
  await page.waitForTimeout(1000);
  assert.equal(existsSync(path.join(folder, 'good.txt')), false);
  assert.deepEqual(posts, ['POST']);
});

// Undoing a restore as a user does it, against portavex.exe under Wine: a
// fingerprint replaces one of this machine's files, adds another and sets a
// machine variable. The results page offers "Undo this restore"; the list
// "Restores on this machine" names the restore with its journal's size; its
// undo puts the replaced file back byte for byte with its time, removes what
// the restore made, and shows its own report. Forgetting the restore asks
// first, then deletes its journal.
//
// Needs the Windows build (PORTAVEX_WINDOWS_BUILD, default build/windows)
// and Wine; skipped without them.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freshPrefix, openBrowser, screenshot, startWindowsProgram, tempFolder, wineEnv, windowsProgram } from '../harness.mjs';

const runnable = existsSync(windowsProgram) && existsSync('/usr/bin/wine');
const prefix = path.join(path.dirname(windowsProgram), 'browser-restore-undo-prefix');
const machineEnv = 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment';
const docs = () => path.join(prefix, 'drive_c', 'pvx_undo', 'docs');
const journals = () => path.join(prefix, 'drive_c', 'ProgramData', 'Portavex', 'Restores');

let program;
let browser;
let page;
let workDir;

function machineVariable(name) {
  try {
    const out = execFileSync('wine', ['reg', 'query', machineEnv, '/v', name],
      { env: wineEnv(prefix), encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    const line = out.split(/\r?\n/).find((l) => l.trim().startsWith(name));
    return line ? line.trim().split(/\s{2,}|\t/).slice(2).join(' ') : null;
  } catch {
    return null;
  }
}

function placeFingerprint(file) {
  const script = `
import json, sys, zipfile
out = sys.argv[1]
key = r"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"
text = "Windows Registry Editor Version 5.00\\r\\n\\r\\n[%s]\\r\\n\\"PVX_UNDO_HOME\\"=\\"C:\\\\\\\\PvxUndo\\"\\r\\n\\r\\n" % key
manifest = {"machineName": "OLD-PC", "envVars": {"PVX_UNDO_HOME": "envvars/PVX_UNDO_HOME"},
            "files": {r"C:\\pvx_undo\\docs": "filesRoot/docs"}}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("manifest.json", json.dumps(manifest))
    z.writestr("envvars/PVX_UNDO_HOME/envvar.reg", text.encode("utf-8"))
    z.writestr("filesRoot/docs/docs/report.txt", "the old machine's report\\r\\n")
    z.writestr("filesRoot/docs/docs/new.txt", "only on the old machine\\r\\n")
`;
  execFileSync('python3', ['-c', script, file]);
}

before(async () => {
  if (!runnable) return;
  freshPrefix(prefix);
  mkdirSync(docs(), { recursive: true });
  writeFileSync(path.join(docs(), 'report.txt'), 'this machine\'s own report\r\n');
  utimesSync(path.join(docs(), 'report.txt'), 1600000000, 1600000000);
  workDir = tempFolder('pvx-wine-undo-');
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

test('a restore is undone from the list of restores and then forgotten', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  await page.goto(`${program.url}/restore`, { timeout: 120000 });
  await page.locator('#restore').waitFor({ timeout: 120000 });
  await page.locator('#envvars-tab').click();
  await page.locator('input[name="env"][value="PVX_UNDO_HOME"]').check();
  await page.locator('#files-tab').click();
  await page.locator('input[name="file"][value="C:\\\\pvx_undo\\\\docs"]').check();
  await Promise.all([page.waitForURL(/\/restore-job\?job=\d+$/, { timeout: 120000 }),
    page.locator('#restore button[type="submit"]').click()]);
  await page.locator('#restore-report').waitFor({ timeout: 300000 });
  assert.equal(readFileSync(path.join(docs(), 'report.txt'), 'utf8'), 'the old machine\'s report\r\n');
  assert.equal(machineVariable('PVX_UNDO_HOME'), 'C:\\PvxUndo');
  assert.match(await page.locator('#restore-journal').textContent(), /recorded in its journal \d{4}-\d\d-\d\d-\d{6}/);
  assert.equal(await page.locator('#undo-restore button').count(), 1);

  // The list, reached from the results page.
  await page.locator('a[href="/restores"]').click();
  await page.locator('#restores').waitFor();
  await screenshot(page, 'restore-wine-undo-list');
  const rows = page.locator('#restores tbody tr');
  assert.equal(await rows.count(), 1);
  const id = await rows.first().getAttribute('data-id');
  assert.deepEqual(readdirSync(journals()), [id]);
  const cells = await rows.first().locator('td').allTextContents();
  assert.equal(cells[2].trim(), 'OLD-PC');
  assert.equal(cells[3].trim(), '2');
  assert.match(cells[4].trim(), /^\d+(\.\d)? (bytes|kB|MB)$/);
  assert.match(await page.locator('#journals-size').textContent(), /^\d+(\.\d)? (bytes|kB|MB)$/);

  await Promise.all([page.waitForURL(/\/restore-job\?job=\d+$/, { timeout: 120000 }),
    rows.first().locator('button.pvx-undo').click()]);
  await page.locator('#restore-report').waitFor({ timeout: 300000 });
  await screenshot(page, 'restore-wine-undo-done');
  assert.equal((await page.locator('#undo-title').textContent()).trim(), 'The restore was undone');
  const outcomes = await page.locator('#restore-report .badge').allTextContents();
  assert.deepEqual(outcomes.map((o) => o.trim()), ['restored', 'restored']);
  const reportName = (await page.locator('#report-file').textContent()).match(/portavex-undo-[\w-]+\.log/)[0];
  assert.match(readFileSync(path.join(workDir, reportName), 'utf8'), /Portavex undo report/);

  // The machine is as it was.
  assert.equal(readFileSync(path.join(docs(), 'report.txt'), 'utf8'), 'this machine\'s own report\r\n');
  assert.equal(Math.round(statSync(path.join(docs(), 'report.txt')).mtimeMs / 1000), 1600000000);
  assert.equal(existsSync(path.join(docs(), 'new.txt')), false);
  assert.equal(machineVariable('PVX_UNDO_HOME'), null);

  // Forget: asked first, then the journal goes.
  await page.goto(`${program.url}/restores`);
  assert.match(await page.locator('#restores .pvx-state').textContent(), /undone/);
  await page.locator('#restores button.pvx-forget').click();
  await page.locator('#forget-confirm').waitFor();
  assert.ok(existsSync(path.join(journals(), id)));
  await page.locator('#forget-confirm button').click();
  await page.locator('#forgotten').waitFor();
  assert.equal(existsSync(path.join(journals(), id)), false);
  assert.equal(await page.locator('#no-restores').count(), 1);
});

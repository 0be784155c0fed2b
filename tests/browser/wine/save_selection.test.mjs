// "Save this selection" on the review step: the file it downloads, given to
// "portavex.exe backup --select" in the same machine, packs the same items as
// the page does.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openFingerprint } from '../fingerprint.mjs';
import {
  demoPrefix, openBrowser, packSelection, screenshot, startWindowsProgram, tempFolder, wineEnv, windowsProgram,
} from '../harness.mjs';

const keyHex = '0f1e2d3c4b5a69788796a5b4c3d2e1f0';

let prefix;
let program;
let browser;
let page;
let saved;

before(async () => {
  prefix = demoPrefix();
  program = await startWindowsProgram(prefix, { PORTAVEX_ENCRYPTION_KEY: keyHex });
  browser = await openBrowser();
  page = await browser.context.newPage();
  saved = tempFolder('pvx-wine-save-selection-');
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
  if (saved) rmSync(saved, { recursive: true, force: true });
});

function manifestOf(file) {
  const zip = path.join(saved, path.basename(file) + '.zip');
  writeFileSync(zip, openFingerprint(readFileSync(file), keyHex));
  const script =
    'import json, sys, zipfile\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'm = json.loads(z.read("manifest.json"))\n' +
    'print(json.dumps({k: sorted(m.get(k) or {}) for k in ("apps", "services", "tasks", "envVars", "files")}))\n';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, zip], { encoding: 'utf8' }));
}

const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

test('the saved selection packs on the command line what the page packs', async () => {
  await page.goto(program.url);
  await page.locator('#selection').waitFor();
  await page.locator('input[name="app"][value="Contoso Notes"]').check();
  await page.locator('#services-tab').click();
  await page.locator('input[name="svc"][value="ContosoNotesSync"]').check();
  await page.locator('#envvars-tab').click();
  await page.locator('input[name="env"][value="CONTOSO_HOME"]').check();

  await page.locator('#create').click();
  await page.locator('#review').waitFor({ state: 'visible' });
  assert.match(await page.locator('#review-command').textContent(), /^portavex\.exe backup --out \S+ --select selection\.json$/);
  const savedFile = page.waitForEvent('download');
  await page.locator('#save-selection').click();
  const selectionDownload = await savedFile;
  assert.equal(selectionDownload.suggestedFilename(), 'selection.json');
  const selectionPath = path.join(saved, 'selection.json');
  await selectionDownload.saveAs(selectionPath);
  const selection = JSON.parse(readFileSync(selectionPath, 'utf8'));
  assert.deepEqual(selection, { apps: ['Contoso Notes'], services: ['ContosoNotesSync'], variables: ['CONTOSO_HOME'] });
  await screenshot(page, 'wine-save-selection');

  await page.locator('#review-back').click();
  const downloaded = page.waitForEvent('download', { timeout: 300000 });
  await packSelection(page);
  const download = await downloaded;
  const fromPage = path.join(saved, 'page.dat');
  await download.saveAs(fromPage);
  assert.equal(await download.failure(), null);

  const fromCommand = path.join(saved, 'command.dat');
  execFileSync('wine', [windowsProgram, 'backup', '--out', winPath(fromCommand), '--select', winPath(selectionPath)],
    { cwd: saved, env: wineEnv(prefix, { PORTAVEX_ENCRYPTION_KEY: keyHex }), stdio: ['ignore', 'ignore', 'pipe'], timeout: 600000 });
  const pageItems = manifestOf(fromPage);
  assert.deepEqual(pageItems.services, ['ContosoNotesSync']);
  assert.deepEqual(manifestOf(fromCommand), pageItems);
});

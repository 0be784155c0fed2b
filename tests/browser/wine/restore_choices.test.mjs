// The restore choices as a user meets them, against portavex.exe under Wine.
// The fingerprint is made by the program itself on this machine, sealed with
// the built-in key; the machine then changes (a file edited, another aged, one
// deleted, a variable set anew) and the fingerprint lies beside the program.
// The listing says which computer made it and when, offers a new fingerprint
// instead, labels it unprotected, shows what each item writes and warns of
// what is here already; each choice for existing files then does what it says.
//
// Needs the Windows build (PORTAVEX_WINDOWS_BUILD, default build/windows)
// and Wine; skipped without them.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freshPrefix, openBrowser, screenshot, startWindowsProgram, tempFolder, wineEnv, windowsProgram } from '../harness.mjs';

const runnable = existsSync(windowsProgram) && existsSync('/usr/bin/wine');
const prefix = path.join(path.dirname(windowsProgram), 'browser-restore-choices-prefix');
const winData = 'C:\\PortavexChoices\\data';
const data = path.join(prefix, 'drive_c/PortavexChoices/data');
const service = 'PvxChoiceSvc';
const original = { 'newer.txt': 'newer.txt as packed\r\n', 'older.txt': 'older.txt as packed\r\n', 'gone.txt': 'gone.txt as packed\r\n' };
const packedAt = new Date('2026-03-01T10:00:00Z');

let program;
let browser;
let page;
let workDir;

function wine(...args) {
  return execFileSync('wine', args, { env: wineEnv(prefix), encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
}

// The files as they were packed, all changed at packedAt.
function writeOriginals() {
  mkdirSync(data, { recursive: true });
  for (const [name, text] of Object.entries(original)) {
    writeFileSync(path.join(data, name), text);
    utimesSync(path.join(data, name), packedAt, packedAt);
  }
}

// What the machine does after the fingerprint was made: newer.txt edited an
// hour later, older.txt put back from an old copy of 2020, gone.txt deleted.
function changeMachine() {
  writeOriginals();
  writeFileSync(path.join(data, 'newer.txt'), 'edited here after the fingerprint\r\n');
  const later = new Date(packedAt.getTime() + 3600 * 1000);
  utimesSync(path.join(data, 'newer.txt'), later, later);
  writeFileSync(path.join(data, 'older.txt'), 'an old copy from 2020\r\n');
  const old = new Date('2020-01-01T00:00:00Z');
  utimesSync(path.join(data, 'older.txt'), old, old);
  rmSync(path.join(data, 'gone.txt'));
}

const read = (name) => (existsSync(path.join(data, name)) ? readFileSync(path.join(data, name), 'utf8') : null);

before(async () => {
  if (!runnable) return;
  freshPrefix(prefix);
  writeOriginals();
  // A service and a variable as an installer leaves them.
  wine('sc', 'create', service, 'binPath=', 'C:\\PortavexChoices\\svc.exe');
  wine('reg', 'add', 'HKCU\\Environment', '/v', 'PVX_EDITOR', '/t', 'REG_SZ', '/d', 'notepad.exe', '/f');

  // The fingerprint, made by the program on this machine as a script posting the selection form would.
  const maker = await startWindowsProgram(prefix);
  let fingerprint;
  try {
    const form = new URLSearchParams([['svc', service], ['env', 'HKCU:PVX_EDITOR'], ['file', winData]]);
    const response = await fetch(`${maker.url}/download`, {
      method: 'POST',
      body: form.toString(),
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    });
    assert.equal(response.status, 200, await response.clone().text());
    fingerprint = Buffer.from(await response.arrayBuffer());
  } finally {
    await maker.stop();
  }
  wine('reg', 'add', 'HKCU\\Environment', '/v', 'PVX_EDITOR', '/t', 'REG_SZ', '/d', 'code.exe', '/f');
  workDir = tempFolder('pvx-wine-choices-');
  writeFileSync(path.join(workDir, 'fingerprint.dat'), fingerprint);
  changeMachine();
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

// The texts below the item's check box.
async function facts(field, value) {
  const row = page.locator('.pvx-restore-item', { has: page.locator(`input[name="${field}"][value=${JSON.stringify(value)}]`) });
  return {
    writes: (await row.locator('.pvx-writes').allTextContents()).map((t) => t.trim()),
    warnings: (await row.locator('.pvx-warning').allTextContents()).map((t) => t.trim()),
  };
}

// Restores the file item with the choice; returns the results page's notes.
async function restoreFiles(choice, shot) {
  await page.goto(`${program.url}/restore`, { timeout: 120000 });
  await page.locator('#files-tab').click();
  await page.locator(`input[name="file"][value=${JSON.stringify(winData)}]`).check();
  if (choice) await page.locator(`#existing-${choice}`).check();
  await Promise.all([page.waitForURL(/\/restore-job\?job=\d+$/, { timeout: 120000 }),
    page.locator('#restore button[type="submit"]').click()]);
  await page.locator('#restore-report').waitFor({ timeout: 300000 });
  await screenshot(page, shot);
  assert.equal(await page.locator('.alert-danger').count(), 0, await page.locator('main').textContent());
  return (await page.locator('.pvx-note').allTextContents()).map((t) => t.trim());
}

test('the listing says where the fingerprint comes from, that it is unprotected, and what each item changes here', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  const computer = wine('cmd', '/c', 'echo %COMPUTERNAME%').trim();
  await page.goto(program.url, { timeout: 120000 });
  await page.waitForURL(/\/restore$/);
  await page.locator('#restore').waitFor({ timeout: 120000 });
  const origin = (await page.locator('#fingerprint-origin').textContent()).replace(/\s+/g, ' ');
  assert.match(origin, new RegExp(`This fingerprint was made on this computer, ${computer}, on \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\\.`, 'i'));
  assert.match(await page.locator('#unprotected').textContent(), /Anyone who has Portavex could have read it, made it or changed it\./);

  await page.locator('#services-tab').click();
  const svc = await facts('svc', service);
  assert.match(svc.writes[0], new RegExp(`^Service ${service}\\b`));
  assert.equal(svc.writes[1], 'Program C:\\PortavexChoices\\svc.exe');
  // Its program folder holds the data folder too, which exists here.
  assert.ok(svc.warnings.includes(`A service named ${service} exists here: its program, start type and display name will be replaced`), svc.warnings.join('\n'));
  await page.locator('#envvars-tab').click();
  const env = await facts('env', 'HKCU:PVX_EDITOR');
  assert.deepEqual(env.writes, ['User variable PVX_EDITOR = notepad.exe']);
  assert.deepEqual(env.warnings, ['This machine has another value (code.exe): it will be replaced']);
  await page.locator('#files-tab').click();
  const files = await facts('file', winData);
  assert.match(files.writes[0], /^Writes to C:\\PortavexChoices\\data \(3 files, 62 bytes\)$/);
  assert.deepEqual(files.warnings, ['2 files of 3 exist here already']);
  assert.equal(await page.locator('#existing-overwrite').isChecked(), true);
  await screenshot(page, 'restore-wine-choices-listing');
});

test('keep the newer: a file changed here after the fingerprint survives, an older one is replaced', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  changeMachine();
  const notes = await restoreFiles('newer', 'restore-wine-keep-newer');
  assert.equal(read('newer.txt'), 'edited here after the fingerprint\r\n');
  assert.equal(read('older.txt'), original['older.txt']);
  assert.equal(read('gone.txt'), original['gone.txt']);
  assert.equal(notes.length, 1, notes.join('\n'));
  assert.match(notes[0], /^C:\\PortavexChoices\\data\\newer\.txt: kept as it was: changed on this machine at .*, after the fingerprint's copy \(.*\)$/i);
  // The restored copy carries the fingerprint's time.
  assert.equal(statSync(path.join(data, 'older.txt')).mtime.getTime(), packedAt.getTime());
});

test('skip existing: every file here stays and only the missing one is written', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  changeMachine();
  const notes = await restoreFiles('skip', 'restore-wine-skip-existing');
  assert.equal(read('newer.txt'), 'edited here after the fingerprint\r\n');
  assert.equal(read('older.txt'), 'an old copy from 2020\r\n');
  assert.equal(read('gone.txt'), original['gone.txt']);
  assert.equal(notes.length, 2, notes.join('\n'));
  for (const note of notes) assert.match(note, /: kept as it was: existing files are skipped$/);
});

test('overwrite, the default: the fingerprint\'s copies replace what is here', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  changeMachine();
  const notes = await restoreFiles(null, 'restore-wine-overwrite');
  for (const [name, text] of Object.entries(original)) assert.equal(read(name), text);
  assert.deepEqual(notes, []);
});

test('on the computer that made it, "Create a new fingerprint instead" leads to the selection page', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  await page.goto(`${program.url}/restore`, { timeout: 120000 });
  await Promise.all([page.waitForURL(/\/\?new=1$/), page.locator('#new-fingerprint').click()]);
  await page.locator('#selection').waitFor({ timeout: 120000 });
  await screenshot(page, 'restore-wine-new-fingerprint');
  assert.equal(await page.locator('#restore').count(), 0);
});

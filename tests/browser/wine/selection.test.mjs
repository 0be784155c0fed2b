// Choosing as a user does on a real Windows machine: portavex.exe under Wine
// in the demo machine, driven by Chromium. Wine brings its own services and
// machine variables, as Windows does; they are offered only when asked for.
// Files are picked in three folders and all three land in the fingerprint.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openFingerprint } from '../fingerprint.mjs';
import { demoPrefix, openBrowser, packSelection, screenshot, startWindowsProgram, tempFolder } from '../harness.mjs';

const keyHex = '6b1e2d3c4b5a69788796a5b4c3d2e1f0';

let program;
let browser;
let page;
let saved;
let picks;  // a folder of the prefix with three subfolders, one file each
let paintData;  // an application's settings folder below the user's AppData
let documentsNote;  // a file put in the user's Documents
let homeLinks = [];  // the user's folders Wine links to the host's home: [folder, target], put back after
let documents;  // the files and bytes in the user's Documents: [count, bytes]

// The regular files below a folder, links not followed: [count, bytes].
function tally(folder) {
  let count = 0;
  let bytes = 0;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      const [c, b] = tally(full);
      count += c;
      bytes += b;
    } else if (entry.isFile()) {
      count += 1;
      bytes += lstatSync(full).size;
    }
  }
  return [count, bytes];
}

before(async () => {
  const prefix = demoPrefix();
  // A user's own folders on the C: drive, made before the program starts.
  picks = path.join(prefix, 'drive_c', 'PortavexDemo', 'Picks');
  rmSync(picks, { recursive: true, force: true });
  for (const [folder, file, text] of [['one', 'a.txt', 'first'], ['two', 'b b.txt', 'second'], ["three & 'more'", 'c.txt', 'third']]) {
    mkdirSync(path.join(picks, folder), { recursive: true });
    writeFileSync(path.join(picks, folder, file), text);
  }
  // Fabrikam Paint's settings below the user's AppData, beside a cache.
  const users = path.join(prefix, 'drive_c', 'users');
  const user = readdirSync(users).find((name) => name !== 'Public' && existsSync(path.join(users, name, 'AppData', 'Roaming')));
  paintData = path.join(users, user, 'AppData', 'Roaming', 'Fabrikam');
  rmSync(paintData, { recursive: true, force: true });
  mkdirSync(path.join(paintData, 'Paint', 'GPUCache'), { recursive: true });
  writeFileSync(path.join(paintData, 'Paint', 'palette.ini'), 'x'.repeat(1000));
  writeFileSync(path.join(paintData, 'Paint', 'GPUCache', 'data_0'), 'y'.repeat(500));
  // A note in the user's Documents, a folder of the prefix's own (Wine may
  // link it to the host's home, which the test must not write to).
  // The other folders Wine links there stand empty while the test runs, so
  // that measuring them does not walk the host's home.
  for (const name of ['Documents', 'Desktop', 'Pictures', 'Music', 'Videos', 'Downloads', 'Favorites']) {
    const folder = path.join(users, user, name);
    if (!existsSync(folder) || !lstatSync(folder).isSymbolicLink()) continue;
    homeLinks.push([folder, readlinkSync(folder)]);
    unlinkSync(folder);
    mkdirSync(folder);
  }
  const userDocuments = path.join(users, user, 'Documents');
  mkdirSync(userDocuments, { recursive: true });
  documentsNote = path.join(userDocuments, 'pvx-browser-note.txt');
  writeFileSync(documentsNote, 'for the known folders');
  documents = tally(userDocuments);
  program = await startWindowsProgram(prefix, { PORTAVEX_ENCRYPTION_KEY: keyHex });
  browser = await openBrowser();
  page = await browser.context.newPage();
  saved = tempFolder('pvx-wine-selection-');
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
  if (saved) rmSync(saved, { recursive: true, force: true });
  if (picks) rmSync(picks, { recursive: true, force: true });
  if (paintData) rmSync(paintData, { recursive: true, force: true });
  if (documentsNote) rmSync(documentsNote, { force: true });
  for (const [folder, target] of homeLinks) {
    rmSync(folder, { recursive: true, force: true });
    symlinkSync(target, folder);
  }
});

// Waits until the listing shown is exactly this one: the heading of the
// folder left before may start with the same text.
async function listed(heading) {
  const exact = heading instanceof RegExp ? heading : new RegExp('^' + heading.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
  await page.locator('#listing h5').filter({ hasText: exact }).waitFor();
}

async function openSelection() {
  await page.goto(program.url);
  await page.locator('#selection').waitFor();
}

// The listed entry of a path; the value is quoted for the selector, whose
// backslashes escape.
function pick(value) {
  return page.locator(`#listing input.pvx-pick[value=${JSON.stringify(value)}]`);
}

async function visibleValues(tab) {
  return page.locator(`#${tab} .pvx-row:visible input`).evaluateAll((boxes) => boxes.map((b) => b.value));
}

test('Wine\'s own services and machine variables are marked and hidden until asked for', async () => {
  await openSelection();
  await page.locator('#services-tab').click();
  const shownServices = await visibleValues('services');
  assert.ok(shownServices.includes('ContosoNotesSync'), JSON.stringify(shownServices));
  for (const builtIn of ['RpcSs', 'PlugPlay'])
    assert.ok(!shownServices.includes(builtIn), `${builtIn} hidden: ${JSON.stringify(shownServices)}`);
  await screenshot(page, 'wine-selection-services');
  await page.locator('#envvars-tab').click();
  const shownVariables = await visibleValues('envvars');
  assert.ok(shownVariables.includes('CONTOSO_HOME'), JSON.stringify(shownVariables));
  for (const machine of ['NUMBER_OF_PROCESSORS', 'PROCESSOR_ARCHITECTURE', 'ComSpec', 'windir'])
    assert.ok(!shownVariables.includes(machine), `${machine} hidden: ${JSON.stringify(shownVariables)}`);
  await screenshot(page, 'wine-selection-envvars');

  await page.locator('#show-system').click();
  const all = await visibleValues('envvars');
  assert.ok(all.includes('NUMBER_OF_PROCESSORS'), JSON.stringify(all));
  const marked = page.locator('#envvars .pvx-row', { has: page.locator('input[value="NUMBER_OF_PROCESSORS"]') });
  assert.equal(await marked.locator('.badge').textContent(), 'Windows component');
  assert.match(await marked.locator('.pvx-facts').textContent(), /Scope: Machine/);
  await screenshot(page, 'wine-selection-envvars-windows-components');
  await page.locator('#services-tab').click();
  const rpc = page.locator('#services .pvx-row', { has: page.locator('input[value="RpcSs"]') });
  assert.equal(await rpc.locator('.badge').textContent(), 'Windows component');
  assert.match(await rpc.locator('.pvx-facts').textContent(), /Program: C:\\windows\\system32\\/i);
});

test('an application shows its settings and data folders with their size and the caches left out', async () => {
  await openSelection();
  const row = page.locator('#apps .pvx-row').filter({ hasText: 'Fabrikam Paint' });
  const fact = row.locator('.pvx-fact[data-fact=appdata]');
  await fact.filter({ hasText: 'Settings and data: 1 folder, 1000 bytes (500 bytes of caches left out)' }).waitFor();
  assert.match(await row.locator('.pvx-multi').innerText(), /\\AppData\\Roaming\\Fabrikam$/);
  await screenshot(page, 'wine-selection-app-data');
});

test('ticking every variable that is not a Windows component takes two clicks', async () => {
  await openSelection();
  await page.locator('#envvars-tab').click();
  await page.locator('#envvars-all').click();
  const rows = await page.locator('#envvars .pvx-row').evaluateAll((all) =>
    all.map((r) => [r.querySelector('input').value, r.classList.contains('pvx-system'), r.querySelector('input').checked]));
  const ordinary = rows.filter(([, system]) => !system);
  assert.ok(ordinary.length >= 2 && rows.length > ordinary.length, JSON.stringify(rows));
  assert.deepEqual(rows.filter(([, , checked]) => checked).map(([value]) => value), ordinary.map(([value]) => value));
  assert.equal(await page.locator('#envvars-count').textContent(),
    `${ordinary.length} of ${rows.length} selected, ${ordinary.length} shown`);
  await screenshot(page, 'wine-selection-envvars-all');
});

test('the filter narrows a list and select all ticks only what it shows', async () => {
  await openSelection();
  await page.locator('#services-tab').click();
  await page.locator('#services-filter').fill('contoso');
  assert.deepEqual(await visibleValues('services'), ['ContosoNotesSync']);
  await page.locator('#services-all').click();
  await page.locator('#services-filter').fill('');
  assert.deepEqual(await page.locator('#services input:checked').evaluateAll((b) => b.map((x) => x.value)), ['ContosoNotesSync']);
  assert.match(await page.locator('#services-count').textContent(), /^1 of \d+ selected, \d+ shown$/);
  // The task's facts come from its definition.
  await page.locator('#tasks-tab').click();
  const task = page.locator('#tasks .pvx-row', { hasText: 'NotesBackup' });
  // Wine's scheduler stores the definition without its trigger and command
  // ("<Triggers/>", "<Exec/>"): the row claims none.
  assert.equal(await task.locator('.pvx-facts').textContent(), '');
  await screenshot(page, 'wine-selection-filtered');
});

test('the folder browser: a drive letter alone, Up, breadcrumb, the program\'s own errors', async () => {
  await openSelection();
  await page.locator('#files-tab').click();
  await page.locator('#browse-path').fill('C:');
  await page.locator('#browse-path').press('Enter');
  await listed('Listing: C:\\');
  assert.equal(await page.locator('#browse-path').inputValue(), 'C:\\');
  const names = await page.locator('#listing .pvx-entry').evaluateAll((rows) => rows.map((r) => r.dataset.path));
  assert.ok(names.includes('C:\\PortavexDemo') && names.includes('C:\\windows'), JSON.stringify(names));
  await page.locator('#listing a.pvx-open', { hasText: 'PortavexDemo' }).click();
  await page.locator('#listing a.pvx-open', { hasText: 'Documents' }).click();
  await listed('Listing: C:\\PortavexDemo\\Documents');
  assert.equal(await page.locator('#browse-path').inputValue(), 'C:\\PortavexDemo\\Documents');
  // Folders first; a file with its size and time.
  const rows = await page.locator('#listing .pvx-entry').evaluateAll((all) => all.map((r) => [r.cells[0].textContent, r.cells[1].textContent, r.cells[2].textContent]));
  assert.equal(rows[0][0], "Quarterly 'Q1' & more");
  const report = rows.find(([name]) => name === 'report.txt');
  assert.equal(report[1], '17 bytes');
  assert.match(report[2], /^2024-05-0[67] \d\d:\d\d$/);
  assert.deepEqual(await page.locator('#breadcrumb li').allTextContents(), ['C:', 'PortavexDemo', 'Documents']);
  await screenshot(page, 'wine-files-documents');
  await page.locator('#browse-up').click();
  await listed('Listing: C:\\PortavexDemo');
  assert.equal(await page.locator('#browse-path').inputValue(), 'C:\\PortavexDemo');
  await page.locator('#breadcrumb a.pvx-crumb', { hasText: 'C:' }).click();
  await listed(/^Listing: C:\\$/);

  await page.locator('#browse-path').fill('Documents');
  await page.locator('#browse-path').press('Enter');
  await page.locator('#browse-error', { hasText: '"Documents" is not a full path: start it with a drive, such as C:\\.' }).waitFor();
  await page.locator('#browse-path').fill('C:\\PortavexDemo\\Missing');
  await page.locator('#browse-path').press('Enter');
  await page.locator('#browse-error', { hasText: 'Cannot read "C:\\PortavexDemo\\Missing": ' }).waitFor();
  await screenshot(page, 'wine-files-cannot-read');
  assert.equal(await page.locator('#listing h5').textContent(), 'Listing: C:\\');
});

test('the user\'s own folders are ticked above the folder browser with their size and file count', async () => {
  await openSelection();
  await page.locator('#files-tab').click();
  const names = await page.locator('#user-folders input[name="known"]').evaluateAll((boxes) => boxes.map((b) => b.value));
  assert.ok(names.includes('Documents') && names.includes('Desktop'), JSON.stringify(names));
  const row = page.locator('.pvx-user-folder', { has: page.locator('input[value="Documents"]') });
  assert.match(await row.locator('.pvx-user-path').textContent(), /^C:\\users\\[^\\]+\\Documents$/i);
  const [count, bytes] = documents;
  const size = bytes < 1024 ? `${bytes} bytes` : `${(bytes / 1024).toFixed(1)} KB`;
  await row.locator('.pvx-user-size').filter({ hasText: `(${count} ${count === 1 ? 'file' : 'files'}, ${size})` }).waitFor();
  await screenshot(page, 'wine-files-user-folders');

  await row.locator('input').check();
  await page.locator('#ticked-total', { hasText: /^1 item ticked, / }).waitFor();
  await page.locator('#create').click();
  await page.locator('#review').waitFor({ state: 'visible' });
  assert.deepEqual(await page.locator('#review-kinds li strong').allTextContents(), ['Your folders: 1']);
  assert.equal(await page.locator('#review-kinds .pvx-review-names').textContent(), 'Documents');
  await screenshot(page, 'wine-review-user-folders');
});

test('files picked in three folders, reviewed, all land in the fingerprint', async () => {
  await openSelection();
  await page.locator('input[name="app"][value="Contoso Notes"]').check();
  await page.locator('#files-tab').click();
  const base = 'C:\\PortavexDemo\\Picks';
  await page.locator('#browse-path').fill(base + '\\one');
  await page.locator('#browse-path').press('Enter');
  await listed(`Listing: ${base}\\one`);
  await pick(`${base}\\one\\a.txt`).check();
  await page.locator('#browse-up').click();
  await page.locator('#listing a.pvx-open', { hasText: 'two' }).click();
  await listed(`Listing: ${base}\\two`);
  await pick(`${base}\\two\\b b.txt`).check();
  await page.locator('#breadcrumb a.pvx-crumb', { hasText: 'Picks' }).click();
  // A whole folder, picked from its parent's listing.
  await listed(`Listing: ${base}`);
  await pick(`${base}\\three & 'more'`).check();
  const expected = [`${base}\\one\\a.txt`, `${base}\\two\\b b.txt`, `${base}\\three & 'more'`];
  assert.deepEqual(await page.locator('#basket-list li').allTextContents(), expected);
  await screenshot(page, 'wine-files-basket');

  await page.locator('#create').click();
  await page.locator('#review').waitFor({ state: 'visible' });
  const kinds = await page.locator('#review-kinds li strong').allTextContents();
  assert.deepEqual(kinds, ['Applications: 1', 'Files: 3']);
  await page.locator('#review-space', { hasText: 'Free space in Z:\\' }).waitFor({ timeout: 10000 });
  assert.match(await page.locator('#review-space').textContent(), /beside the program: \d+\.\d [KMGT]B\.$/);
  assert.match(await page.locator('#review-size').textContent(), /^Estimated size: \d+(\.\d)? (bytes?|KB|MB) of files to read/);
  await screenshot(page, 'wine-review');

  const downloaded = page.waitForEvent('download', { timeout: 300000 });
  await page.locator('#pack').click();
  const download = await downloaded;
  const file = path.join(saved, 'fingerprint.dat');
  await download.saveAs(file);
  assert.equal(await download.failure(), null);
  await page.waitForURL(/\/fingerprint_complete\.html\?job=/, { timeout: 60000 });
  const zip = path.join(saved, 'fingerprint.zip');
  writeFileSync(zip, openFingerprint(readFileSync(file), keyHex));
  const script =
    'import json, sys, zipfile\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\n' +
    'm = json.loads(z.read("manifest.json"))\n' +
    'print(json.dumps({"files": m.get("files"), "names": z.namelist()}))\n';
  const { files, names } = JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, zip], { encoding: 'utf8' }));
  assert.deepEqual(Object.keys(files).sort(), [...expected].sort());
  for (const folder of Object.values(files))
    assert.ok(names.some((n) => n.startsWith(folder + '/')), `${folder} holds entries: ${names.join(', ')}`);
  assert.ok(names.some((n) => n.endsWith('/c.txt')), names.join(', '));
});

// The download as a user meets it: portavex.exe under Wine in the demo
// machine, driven by Chromium. An application's registry search keeps the
// first byte back for seconds; the download must still complete, and the page
// may speak of a complete fingerprint only once the program has sent it all.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fingerprintKind, openFingerprint } from '../fingerprint.mjs';
import {
  demoPrefix, openBrowser, packSelection, screenshot, startWindowsProgram, tempFolder, wineEnv,
} from '../harness.mjs';

const keyHex = '5a1e2d3c4b5a69788796a5b4c3d2e1f0';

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
  saved = tempFolder('pvx-wine-download-');
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
  if (saved) rmSync(saved, { recursive: true, force: true });
});

// The entry names and the manifest of a zip archive, after Python's zipfile has tested it.
function zipContents(file) {
  const script =
    'import json, sys, zipfile\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\n' +
    'print(json.dumps({"names": z.namelist(), "manifest": json.loads(z.read("manifest.json"))}))\n';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' }));
}

test('a ticked application downloads whole, and the completion page follows its last byte', async () => {
  await page.goto(program.url);
  await page.locator('#selection').waitFor();
  await page.locator('input[name="app"][value="Contoso Notes"]').check();

  // Every account of the job the page received, in order, taken on its way
  // to the page.
  const states = [];
  await page.route((url) => url.pathname === '/backup/state', async (route) => {
    const response = await route.fetch();
    const body = await response.text();
    states.push(JSON.parse(body));
    await route.fulfill({ response, body });
  });
  const clickedAt = Date.now();
  const downloaded = page.waitForEvent('download', { timeout: 300000 });
  await packSelection(page);
  const download = await downloaded;
  const startedAt = Date.now();
  assert.equal(download.suggestedFilename(), 'fingerprint.dat');

  const file = path.join(saved, 'fingerprint.dat');
  await download.saveAs(file);
  assert.equal(await download.failure(), null, 'the download completed');
  const size = statSync(file).size;
  await page.waitForURL(/\/fingerprint_complete\.html\?job=/, { timeout: 60000 });
  console.error(`click to download start ${startedAt - clickedAt} ms; fingerprint ${size} bytes`);
  await screenshot(page, 'wine-download-complete');

  // The page moved on after the program said the job was done, with every byte sent.
  const last = states.at(-1);
  assert.equal(last?.state, 'done', JSON.stringify(states));
  assert.equal(last.sentBytes, size);
  assert.ok(states.slice(0, -1).every((s) => s.state === 'queued' || s.state === 'running'), JSON.stringify(states));
  assert.ok(states.some((s) => s.state === 'running' && s.item === 'Contoso Notes'), JSON.stringify(states));
  // The completion page gives the real size.
  assert.equal(Number(await page.locator('#figures').getAttribute('data-bytes')), size);
  assert.match(await page.locator('#figures').textContent(), /^fingerprint\.dat, \d+\.\d [KM]B, was sent whole/);
  assert.equal(await page.locator('#incomplete-items').count(), 0, 'everything ticked was moved');

  const bytes = readFileSync(file);
  assert.deepEqual(fingerprintKind(bytes), { version: 2, passphrase: false });
  const zip = path.join(saved, 'fingerprint.zip');
  writeFileSync(zip, openFingerprint(bytes, keyHex));
  const { names, manifest } = zipContents(zip);
  assert.deepEqual(manifest.apps, { 'Contoso Notes': 'apps/Contoso Notes' });
  for (const name of ['apps/Contoso Notes/metadata.json', 'apps/Contoso Notes/app_x64.reg',
    'apps/Contoso Notes/files/notes.exe', 'apps/Contoso Notes/files/templates/meeting.md'])
    assert.ok(names.includes(name), `${name} in ${names.join(', ')}`);
});

// What the demo machine offers of each kind, how the page names it, and where
// the fingerprint's manifest lists it.
const kinds = [
  { tab: 'apps-tab', field: 'app', values: ['Contoso Notes'], manifest: 'apps' },
  { tab: 'services-tab', field: 'svc', values: ['ContosoNotesSync'], manifest: 'services' },
  { tab: 'tasks-tab', field: 'task', match: 'NotesBackup', manifest: 'tasks' },
  { tab: 'envvars-tab', field: 'env', values: ['CONTOSO_HOME', 'HKCU:CONTOSO_USER'], manifest: 'envVars' },
  { tab: 'files-tab', files: ['report.txt', "Quarterly 'Q1' & more"], manifest: 'files' },
];

// Ticks one kind's items on the selection page; returns the manifest keys they should get.
async function tick(kind) {
  await page.locator(`#${kind.tab}`).click();
  if (kind.files) {
    await page.locator('#browse-path').fill('C:\\PortavexDemo\\Documents');
    await page.locator('#browse-button').click();
    const keys = [];
    for (const name of kind.files) {
      const box = page.locator(`#listing input[value$=${JSON.stringify('\\' + name)}]`);
      await box.check();
      keys.push(await box.getAttribute('value'));
    }
    return keys;
  }
  if (kind.match) {
    const box = page.locator(`input[name="${kind.field}"][value*="${kind.match}"]`);
    await box.check();
    return [await box.getAttribute('value')];
  }
  for (const value of kind.values) await page.locator(`input[name="${kind.field}"][value="${value}"]`).check();
  return kind.values;
}

test('every combination of ticked kinds downloads a fingerprint that opens with the key', async () => {
  const states = [];
  const stateRequests = (url) => url.pathname === '/backup/state';
  await page.unrouteAll();
  await page.route(stateRequests, async (route) => {
    const response = await route.fetch();
    const body = await response.text();
    states.push(JSON.parse(body));
    await route.fulfill({ response, body });
  });
  try {
    for (let mask = 1; mask < 1 << kinds.length; mask++) {
      const chosen = kinds.filter((_, i) => mask & (1 << i));
      const label = chosen.map((k) => k.manifest).join('+');
      await page.goto(program.url);
      await page.locator('#selection').waitFor();
      const expected = {};
      for (const kind of chosen) expected[kind.manifest] = (await tick(kind)).sort();

      states.length = 0;
      const downloaded = page.waitForEvent('download', { timeout: 300000 });
      await packSelection(page);
      const download = await downloaded;
      const file = path.join(saved, `fingerprint-${mask}.dat`);
      await download.saveAs(file);
      assert.equal(await download.failure(), null, `${label}: the download completed`);
      await page.waitForURL(/\/fingerprint_complete\.html\?job=/, { timeout: 60000 });
      const size = statSync(file).size;
      assert.equal(states.at(-1)?.state, 'done', `${label}: ${JSON.stringify(states)}`);
      assert.equal(states.at(-1).sentBytes, size, label);

      const zip = path.join(saved, `fingerprint-${mask}.zip`);
      writeFileSync(zip, openFingerprint(readFileSync(file), keyHex));
      const { names, manifest } = zipContents(zip);
      assert.equal(new Set(names).size, names.length, `${label}: no entry twice`);
      for (const kind of kinds)
        assert.deepEqual(Object.keys(manifest[kind.manifest] ?? {}).sort(), expected[kind.manifest] ?? [], label);
      // The item maps; the manifest's other members say where and when it was made.
      for (const folder of kinds.flatMap((k) => Object.values(manifest[k.manifest] ?? {})))
        assert.ok(names.some((n) => n.startsWith(folder + '/')), `${label}: ${folder} holds entries`);
      rmSync(file);
      rmSync(zip);
    }
  } finally {
    await page.unroute(stateRequests);
  }
});

// A Windows program of the test's own: creates the file named on its command
// line, keeps it open with no sharing at all (as a running application keeps
// its database), says "holding", and lets go when its input ends.
const holdFileSource = String.raw`
#include <windows.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
  HANDLE h = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written;
  WriteFile(h, "private", 7, &written, NULL);
  printf("holding\n");
  fflush(stdout);
  while (getchar() != EOF) {
  }
  CloseHandle(h);
  return 0;
}
`;

test('a file another program holds is shown as not packed, and the saved report names it', async () => {
  const folder = path.join(prefix, 'drive_c', 'PortavexHeld');
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder);
  writeFileSync(path.join(folder, 'notes.txt'), 'kept\n');
  const source = path.join(saved, 'hold-file.c');
  const holderExe = path.join(saved, 'hold-file.exe');
  writeFileSync(source, holdFileSource);
  execFileSync('x86_64-w64-mingw32-gcc-posix', ['-municode', '-O1', source, '-o', holderExe]);
  const holder = spawn('wine', [holderExe, 'C:\\PortavexHeld\\held.db'], {
    env: wineEnv(prefix), stdio: ['pipe', 'pipe', 'ignore'],
  });
  try {
    await new Promise((resolve, reject) => {
      let out = '';
      holder.stdout.on('data', (d) => {
        out += d;
        if (out.includes('holding')) resolve();
      });
      holder.on('exit', (code) => reject(new Error(`the holder ended (${code}) before holding the file`)));
    });

    await page.goto(program.url);
    await page.locator('#selection').waitFor();
    await page.locator('#files-tab').click();
    await page.locator('#browse-path').fill('C:\\PortavexHeld');
    await page.locator('#browse-button').click();
    for (const name of ['held.db', 'notes.txt'])
      await page.locator(`#listing input[value$=${JSON.stringify('\\' + name)}]`).check();
    const downloaded = page.waitForEvent('download', { timeout: 300000 });
    await packSelection(page);
    const download = await downloaded;
    await download.saveAs(path.join(saved, 'held.dat'));
    assert.equal(await download.failure(), null, 'the download completed');
    await page.waitForURL(/\/fingerprint_complete\.html\?job=/, { timeout: 60000 });
    await screenshot(page, 'wine-download-held-file');

    // Above the rows, the page says that not everything is in the fingerprint.
    assert.match(await page.locator('#incomplete-items').textContent(), /^Not everything you ticked is in the fingerprint whole/);
    // The held file's row does not say "moved", and says why; the other file's does.
    const row = (name) => page.locator('#items tr', { hasText: name });
    await assert.doesNotReject(row('held.db').locator('.text-danger', { hasText: /^incomplete$/ }).waitFor());
    assert.match(await row('held.db').textContent(), /1 file or folder could not be packed \(see the log\)/);
    await assert.doesNotReject(row('notes.txt').locator('.text-success', { hasText: /^moved$/ }).waitFor());

    // The report the page points to names the file and the system's reason.
    assert.match(await page.locator('#report-path').textContent(), /portavex-backup-[\d-]+\.log/);
    const reports = readdirSync(program.workDir).filter((n) => n.startsWith('portavex-backup-'));
    const report = reports.map((n) => readFileSync(path.join(program.workDir, n), 'utf8'))
      .find((text) => text.includes('PortavexHeld'));
    assert.ok(report, `a report of this run among ${reports.join(', ')}`);
    assert.match(report, /incomplete: File or folder "C:\\PortavexHeld\\held\.db"/);
    assert.match(report, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Could not pack C:\\PortavexHeld\\held\.db: /m);
  } finally {
    holder.stdin.end();
    await new Promise((resolve) => (holder.exitCode !== null ? resolve() : holder.on('exit', resolve)));
    rmSync(folder, { recursive: true, force: true });
  }
});

// The download as a user meets it: portavex.exe under Wine in the demo
// machine, driven by Chromium. An application's registry search keeps the
// first byte back for seconds; the download must still complete, and the page
// may speak of a complete fingerprint only once the program has sent it all.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fingerprintKind, openFingerprint } from '../fingerprint.mjs';
import { demoPrefix, openBrowser, packSelection, screenshot, startWindowsProgram, tempFolder } from '../harness.mjs';

const keyHex = '5a1e2d3c4b5a69788796a5b4c3d2e1f0';

let program;
let browser;
let page;
let saved;

before(async () => {
  const prefix = demoPrefix();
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

// The real download flow in headless Chromium: the selection is posted to the
// program as a job, the page downloads the job's fingerprint and moves on to the
// completion page once the job is done, and the downloaded fingerprint opens
// with the key (its chunks here, the zip through Python's zipfile).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fingerprintKind, openFingerprint } from './fingerprint.mjs';
import { fixtureDir, openBrowser, packSelection, screenshot, startProgram, tempFolder } from './harness.mjs';

const keyHex = '0f1e2d3c4b5a69788796a5b4c3d2e1f0';

let program;
let browser;
let page;
let tree;

let machine;

before(async () => {
  // The native program reads its settings from the simulated machine's
  // environment: the fixture machine, with a key of the test's own.
  machine = tempFolder('pvx-download-machine-');
  cpSync(fixtureDir, machine, { recursive: true });
  const config = JSON.parse(readFileSync(path.join(machine, 'machine.json'), 'utf8'));
  config.environment = { ...config.environment, PORTAVEX_ENCRYPTION_KEY: keyHex };
  writeFileSync(path.join(machine, 'machine.json'), JSON.stringify(config));
  program = await startProgram(machine);
  browser = await openBrowser();
  page = await browser.context.newPage();
  tree = tempFolder('pvx-download-');
  writeFileSync(path.join(tree, 'notes.txt'), 'remember the milk\n');
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
  if (tree) rmSync(tree, { recursive: true, force: true });
  if (machine) rmSync(machine, { recursive: true, force: true });
});

// The entry names of a zip archive, after Python's zipfile has tested it.
function zipEntries(file) {
  const script =
    'import json, sys, zipfile\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\n' +
    'print(json.dumps({"names": z.namelist(), "manifest": json.loads(z.read("manifest.json")),' +
    ' "notes": z.read("filesRoot/notes.txt/notes.txt").decode()}))\n';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' }));
}

test('a posted selection downloads a fingerprint that opens with the key', async () => {
  await page.goto(program.url);
  await page.locator('#selection').waitFor();
  assert.ok(program.registryLoaded, 'the fixture machine has its registry');
  await page.locator('input[name="app"][value="Zebra Viewer"]').check();

  await page.locator('#files-tab').click();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  const notes = path.join(tree, 'notes.txt');
  await page.locator(`#listing input[value="${notes}"]`).check();

  const posted = page.waitForRequest((r) => new URL(r.url()).pathname === '/backup');
  const downloaded = page.waitForEvent('download');
  await packSelection(page);

  const post = await posted;
  assert.equal(post.method(), 'POST');
  assert.deepEqual([...new URLSearchParams(post.postData())], [['app', 'Zebra Viewer'], ['file', path.join(tree, 'notes.txt')]]);
  // The page may already have moved on when the reply is looked at, so its body is gone; the
  // job's name is read from the download's address instead.
  assert.equal((await post.response()).status(), 200);

  const download = await downloaded;
  assert.equal(download.suggestedFilename(), 'fingerprint.dat');
  const fetched = new URL(download.url());
  assert.equal(fetched.pathname, '/backup/fingerprint');
  const job = fetched.searchParams.get('job');
  assert.match(job, /^[0-9a-f]{32}$/);
  await page.waitForURL(`${program.url}/fingerprint_complete.html?job=${job}`, { timeout: 10000 });
  await screenshot(page, 'download-complete');

  const dir = tempFolder('pvx-fingerprint-');
  try {
    const sealed = path.join(dir, 'fingerprint.dat');
    await download.saveAs(sealed);
    const bytes = readFileSync(sealed);
    assert.equal(Number(await page.locator('#figures').getAttribute('data-bytes')), bytes.length);
    assert.deepEqual(fingerprintKind(bytes), { version: 2, passphrase: false });
    const zip = path.join(dir, 'fingerprint.zip');
    writeFileSync(zip, openFingerprint(bytes, keyHex));
    const { names, manifest, notes: content } = zipEntries(zip);
    assert.equal(names.at(-1), 'manifest.json');
    assert.deepEqual(manifest.files, { [notes]: 'filesRoot/notes.txt' });
    assert.ok(names.includes('filesRoot/notes.txt/notes.txt'), names.join(', '));
    assert.equal(content, 'remember the milk\n');
    assert.deepEqual(manifest.apps, { 'Zebra Viewer': 'apps/Zebra Viewer' });
    assert.ok(names.includes('apps/Zebra Viewer/metadata.json'), names.join(', '));
    assert.ok(names.includes('apps/Zebra Viewer/app_x64.reg'), names.join(', '));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

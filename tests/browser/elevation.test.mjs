// A standard user (the simulated machine without administrator rights): every
// page carries the banner, and a restore started from the listing is refused
// with the same words while nothing is written.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fixtureDir, openBrowser, screenshot, startProgram, tempFolder } from './harness.mjs';

const banner = 'Restoring needs administrator rights; start Portavex with Run as administrator';

let machine;
let program;
let browser;
let page;

before(async () => {
  machine = tempFolder('pvx-standard-user-');
  cpSync(fixtureDir, machine, { recursive: true });
  const description = JSON.parse(readFileSync(path.join(machine, 'machine.json'), 'utf8'));
  writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ ...description, elevated: false }));
  program = await startProgram(machine);
  browser = await openBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
  if (machine) rmSync(machine, { recursive: true, force: true });
});

// A plain fingerprint in the program's working folder with one file item that
// a restore would write to `target`.
function placeFingerprint(target) {
  const staging = tempFolder('pvx-fingerprint-');
  try {
    mkdirSync(path.join(staging, 'filesRoot/restored.txt'), { recursive: true });
    writeFileSync(path.join(staging, 'filesRoot/restored.txt/restored.txt'), 'restored');
    writeFileSync(path.join(staging, 'manifest.json'), JSON.stringify({ files: { [target]: 'filesRoot/restored.txt' } }));
    execFileSync('zip', ['-q', '-r', path.join(program.workDir, 'fingerprint.zip'), 'manifest.json', 'filesRoot'],
      { cwd: staging });
  } finally {
    rmSync(staging, { recursive: true, force: true });
  }
}

test('the log says so at start, and the selection and completion pages show the banner', async () => {
  assert.match(program.log(), /Portavex runs without administrator rights\. Restoring needs administrator rights/);
  for (const address of ['/', '/fingerprint_complete.html']) {
    await page.goto(program.url + address);
    const shown = page.locator('#elevation-banner');
    assert.equal((await shown.textContent()).trim(), banner);
    assert.equal(await shown.isVisible(), true);
    assert.equal(await shown.evaluate((e) => getComputedStyle(e).color), 'rgb(102, 77, 3)');
  }
  await page.goto(program.url);
  await screenshot(page, 'elevation-selection');
});

test('the restore listing shows the banner and the restore is refused as a whole', async () => {
  const target = path.join(program.workDir, 'restored.txt');
  placeFingerprint(target);
  await page.goto(program.url);
  assert.equal(new URL(page.url()).pathname, '/restore');
  assert.equal((await page.locator('#elevation-banner').textContent()).trim(), banner);
  await screenshot(page, 'elevation-restore');

  await page.locator('#files input').check();
  const [response] = await Promise.all([
    page.waitForResponse(`${program.url}/perform-restore`),
    page.locator('button[type="submit"]').click(),
  ]);
  assert.equal(response.status(), 403);
  assert.equal((await page.locator('body').textContent()).trim(), banner);
  assert.equal(existsSync(target), false);
});

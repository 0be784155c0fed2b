// The target machine's pages in headless Chromium, rendered from test records
// by portavex-render-page and shown at the program's address, so that their
// assets (Bootstrap's tab switching among them) come from the program.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, renderPage, screenshot, serveOnce, startProgram } from './harness.mjs';

let program;
let browser;
let page;

before(async () => {
  program = await startProgram();
  browser = await openBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
});

async function show(kind, data, name) {
  const url = `${program.url}/test/${name}.html`;
  await serveOnce(page, url, renderPage(kind, data));
  await page.goto(url);
}

const listing = {
  AppNames: [`Tom's "Editor" & <Tools>`, 'Zebra Viewer'],
  SvcNames: [],
  TaskNames: ["Backup 'Nightly' & Co"],
  EnvVarKeys: ['HKCU:Path'],
  FilePaths: ['C:\\Users\\me\\', 'C:\\a&b\\<x> "y".txt'],
};

test('the restore listing: tabs for non-empty lists, switching, values posted back exactly', async () => {
  await show('restore', listing, 'restore');
  assert.equal(await page.title(), 'Portavex for Windows');
  assert.equal(await page.locator('nav.navbar').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(0, 84, 148)');
  assert.equal(await page.locator('h1').textContent(), 'Select which items you would like to restore, then click Restore Selected.');
  const tabs = page.locator('[data-bs-toggle="pill"]');
  assert.deepEqual((await tabs.allTextContents()).map((t) => t.trim()), ['Apps', 'Tasks', 'Env Vars', 'Files']);
  assert.equal(await page.locator('#apps').isVisible(), true);
  await screenshot(page, 'restore');

  for (const [tab, heading] of [['tasks', 'Tasks'], ['envvars', 'Environment Variables'], ['files', 'Individual Files'], ['apps', 'Apps']]) {
    await page.locator(`#${tab}-tab`).click();
    await page.locator(`#${tab} h4`, { hasText: heading }).waitFor({ state: 'visible' });
    assert.equal(await page.locator('.tab-pane.active').count(), 1);
  }

  await page.locator('#apps input').first().check();
  await page.locator('#files-tab').click();
  for (const box of await page.locator('#files input').all()) await box.check();
  let posted;
  await page.route(`${program.url}/perform-restore`, async (route) => {
    posted = route.request().postData();
    await route.fulfill({ status: 204 });
  });
  await page.locator('button[type="submit"]').click();
  for (let i = 0; i < 50 && posted === undefined; i++) await page.waitForTimeout(100);
  assert.deepEqual([...new URLSearchParams(posted)], [
    ['app', listing.AppNames[0]],
    ['file', listing.FilePaths[0]],
    ['file', listing.FilePaths[1]],
    // The choice for files that exist already, at its default.
    ['existing', 'overwrite'],
  ]);
  const labels = await page.locator('#files label').allTextContents();
  assert.deepEqual(labels, listing.FilePaths);
  await page.unrouteAll();
});

test('a listing of files only has one active tab; an empty one has none', async () => {
  await show('restore', { FilePaths: ['C:\\only.txt'] }, 'restore-files');
  assert.deepEqual((await page.locator('[data-bs-toggle="pill"]').allTextContents()).map((t) => t.trim()), ['Files']);
  assert.equal(await page.locator('#files h4').textContent(), 'Individual Files');
  assert.equal(await page.locator('#files').isVisible(), true);

  await show('restore', {}, 'restore-empty');
  assert.equal(await page.locator('[data-bs-toggle="pill"]').count(), 0);
  assert.equal((await page.locator('button[type="submit"]').textContent()).trim(), 'Restore Selected');
  await screenshot(page, 'restore-empty');
});

test('the results page: the errors in a red box, or the green success box', async () => {
  const errors = ['app "A": <failed> & stopped', "svc 'B': access denied", 'file C:\\x: missing'];
  await show('restore_complete', { Title: 'Restore', Errors: errors }, 'restore-errors');
  assert.equal(await page.locator('.alert-danger h4').textContent(), ' Restore encountered errors!');
  assert.deepEqual(await page.locator('.alert-danger li').allTextContents(), errors);
  assert.equal(await page.locator('.alert-success').count(), 0);
  assert.equal(await page.locator('.alert-danger').evaluate((e) => getComputedStyle(e).color), 'rgb(88, 21, 28)');
  await screenshot(page, 'restore-complete-errors');

  await show('restore_complete', { Title: 'Restore', Errors: [] }, 'restore-success');
  assert.equal(await page.locator('.alert-danger').count(), 0);
  assert.equal(await page.locator('.alert-success h4').textContent(), ' Success!');
  assert.equal(await page.locator('.alert-success p').textContent(), 'Everything was restored successfully. Please reboot this machine.');
  assert.equal(await page.locator('.pvx-check-icon').evaluate((e) => getComputedStyle(e).color), 'rgb(40, 167, 69)');
  const back = page.locator('a', { hasText: 'Return to Restore Dashboard' });
  assert.equal(await back.getAttribute('href'), '/restore');
  await screenshot(page, 'restore-complete-success');
});

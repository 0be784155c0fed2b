// The source machine's pages in headless Chromium: progress, selection with its
// tabs and folder browser, the download flow's script and the completion page.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, renderPage, screenshot, serveOnce, startProgram, tempFolder } from './harness.mjs';

let program;
let browser;
let page;
let tree;  // a folder tree with hostile names for the folder browser

// Names that break naive quoting in HTML attributes, scripts and URLs.
const hostileFolder = `Tom's "A&B" <folder> 100%`;
const hostileFile = `it's & <done>.txt`;

before(async () => {
  program = await startProgram();
  browser = await openBrowser();
  page = await browser.context.newPage();
  tree = tempFolder('pvx-browse-');
  mkdirSync(path.join(tree, hostileFolder, 'inner'), { recursive: true });
  writeFileSync(path.join(tree, hostileFolder, hostileFile), 'x');
  writeFileSync(path.join(tree, 'first.txt'), 'x');
  mkdirSync(path.join(tree, 'other'));
  writeFileSync(path.join(tree, 'other', 'second.txt'), 'x');
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await program?.stop();
  if (tree) rmSync(tree, { recursive: true, force: true });
});

async function openSelection() {
  await page.goto(program.url);
  await page.locator('#selection').waitFor();
}

async function openFilesTab() {
  await page.locator('#files-tab').click();
  await page.locator('#files').waitFor({ state: 'visible' });
}

// The alert text the next action raises. The action stalls while the alert is
// open, so the alert is accepted from the event itself.
async function alertAfter(action) {
  const message = new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      resolve(dialog.message());
      await dialog.accept();
    });
  });
  await action();
  return message;
}

async function listingHeading() {
  return page.locator('#listing h5').textContent();
}

test('the progress view polls and switches to the selection view', async () => {
  const progressView = renderPage('index-progress', { CurrentStage: 'Starting Analysis', CurrentStep: 0, TotalSteps: 3 });
  await serveOnce(page, `${program.url}/`, progressView);
  // The first poll sees the analysis still storing; the next ones reach the program.
  let polls = 0;
  await page.route(`${program.url}/progress`, async (route) => {
    if (polls++ > 0) return route.fallback();
    await route.fulfill({
      contentType: 'application/json',
      body: '{"totalSteps":3,"currentStep":1,"currentStage":"Storing Analysis...","done":false}\n',
    });
  });
  await page.goto(program.url);
  assert.equal(await page.title(), 'Initializing Portavex for Windows');
  assert.equal(await page.locator('#status').textContent(), 'Current stage: Starting Analysis (0 / 3)');
  await screenshot(page, 'index-progress');
  await page.locator('#status', { hasText: 'Current stage: Storing Analysis... (1/3)' }).waitFor({ timeout: 5000 });
  await page.locator('#selection').waitFor({ timeout: 6000 });
  assert.equal(await page.title(), 'Portavex for Windows');
  assert.ok(polls >= 2);
  await page.unrouteAll();
  await screenshot(page, 'index-selection');
});

test('a failed analysis is shown with its log line and the polling ends', async () => {
  const progressView = renderPage('index-progress', { CurrentStage: 'Starting Analysis', CurrentStep: 0, TotalSteps: 3 });
  await serveOnce(page, `${program.url}/`, progressView);
  let polls = 0;
  await page.route(`${program.url}/progress`, async (route) => {
    polls++;
    await route.fulfill({
      contentType: 'application/json',
      body: '{"totalSteps":3,"currentStep":1,"currentStage":"Analysis error","done":false,' +
        '"error":"Error in Analysis: the <registry> is gone"}\n',
    });
  });
  await page.goto(program.url);
  await page.locator('#analysis-failed').waitFor({ state: 'visible', timeout: 5000 });
  assert.equal(await page.locator('#analysis-error').textContent(), 'Error in Analysis: the <registry> is gone');
  assert.equal(await page.locator('#working').isVisible(), false);
  await screenshot(page, 'index-analysis-failed');
  const seen = polls;
  await page.waitForTimeout(4500);
  assert.equal(polls, seen, 'no polling after the failure');
  await page.unrouteAll();
});

test('the frame: navigation bar in #005494 with logo and product name, local styles and icons', async () => {
  await openSelection();
  const nav = page.locator('nav.navbar');
  assert.equal(await nav.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(0, 84, 148)');
  const brand = nav.locator('a.navbar-brand');
  assert.equal(await brand.getAttribute('href'), '/');
  assert.equal((await brand.textContent()).trim(), 'Portavex for Windows');
  assert.equal(await brand.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 255, 255)');
  assert.equal(await brand.locator('b').evaluate((e) => getComputedStyle(e).fontWeight), '700');
  const logo = brand.locator('img');
  assert.deepEqual(await logo.evaluate((img) => [img.complete, img.naturalWidth, img.width, img.height]), [true, 256, 100, 70]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(248, 249, 250)');
  assert.equal(await page.locator('main').evaluate((e) => getComputedStyle(e).maxWidth), '1200px');
  // Bootstrap's styles and the icon font arrived from the program itself.
  assert.equal(await page.locator('#apps-tab').evaluate((e) => getComputedStyle(e).borderRadius), '6px');
  await page.evaluate(() => document.fonts.ready);
  assert.ok(await page.evaluate(() => document.fonts.check('16px "bootstrap-icons"')));
  const icon = await page.locator('#apps-tab i.bi').evaluate((e) => getComputedStyle(e, '::before').fontFamily);
  assert.match(icon, /bootstrap-icons/);
  assert.match(await page.locator('footer').textContent(), /cannot guarantee that every\s+application, service or scheduled task is covered/);
});

test('the five tabs switch, Applications first', async () => {
  await openSelection();
  const tabs = page.locator('#selection [data-bs-toggle="pill"]');
  assert.deepEqual((await tabs.allTextContents()).map((t) => t.trim()), ['Applications', 'Services', 'Tasks', 'Env Vars', 'Files']);
  const panes = { 'apps-tab': 'Installed Applications', 'services-tab': 'Services', 'tasks-tab': 'Tasks', 'envvars-tab': 'Environment Variables', 'files-tab': 'Select desired files' };
  assert.equal(await page.locator('#apps h4').isVisible(), true);
  for (const [tab, heading] of Object.entries(panes)) {
    await page.locator(`#${tab}`).click();
    const pane = page.locator(`#${tab.replace('-tab', '')}`);
    await pane.locator('h4', { hasText: heading }).waitFor({ state: 'visible' });
    assert.equal(await page.locator('.tab-pane.active').count(), 1);
    assert.equal(await page.locator(`#${tab}`).getAttribute('aria-selected'), 'true');
    await screenshot(page, `index-tab-${tab.replace('-tab', '')}`);
  }
});

test('the lists show the fixture machine sorted, with names as written', async () => {
  await openSelection();
  const apps = await page.locator('#apps input[name="app"]').evaluateAll((boxes) => boxes.map((b) => [b.value, b.parentElement.textContent]));
  assert.deepEqual(apps, [
    [`Tom's "Editor" & <Tools>`, `Tom's "Editor" & <Tools> (Publisher: A&B <Co>)`],
    ['Zebra Viewer', 'Zebra Viewer (Publisher: Zebra Ltd)'],
    ['alpha tool', 'alpha tool (Publisher: Alpha)'],
  ]);
  const env = await page.locator('#envvars input').evaluateAll((boxes) => boxes.map((b) => b.parentElement.textContent));
  assert.ok(env.includes(`PVX_GREETING="say "hi" <now>"`), JSON.stringify(env));
  assert.ok(env.includes('HKCU:TEMP="C:\\Users\\tester\\Temp"'), JSON.stringify(env));
  const services = await page.locator('#services input').evaluateAll((boxes) => boxes.map((b) => b.parentElement.textContent));
  assert.deepEqual(services, ['AlphaSvc (Alpha Service)', 'PvxSpooler (Print & <Spool> "Service")']);
  const tasks = await page.locator('#tasks input').evaluateAll((boxes) => boxes.map((b) => b.value));
  assert.deepEqual(tasks, ["Backup 'Nightly' & Co", 'Microsoft/Windows/Defrag/ScheduledDefrag']);
});

test('a drive button lists the root of its drive', async () => {
  await openSelection();
  await openFilesTab();
  assert.equal(await page.locator('#browse-path').inputValue(), '/');
  await page.locator('button.pvx-drive', { hasText: '/' }).click();
  await page.locator('#listing h5').waitFor();
  assert.equal(await listingHeading(), 'Listing: /');
  const tmp = page.locator('#listing .pvx-entry[data-path="/tmp"]');
  assert.equal(await tmp.locator('b').textContent(), '[DIR]');
  assert.equal(await tmp.locator('input[name="file"]').inputValue(), '/tmp');
  assert.match(await tmp.textContent(), /Select Directory/);
  await screenshot(page, 'index-files-root');
});

test('a folder whose name holds an apostrophe and an ampersand is listed and opened', async () => {
  await openSelection();
  await openFilesTab();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await page.locator('#listing h5', { hasText: `Listing: ${tree}` }).waitFor();
  const folderPath = path.join(tree, hostileFolder);
  const entries = await page.locator('#listing input[name="file"]').evaluateAll((boxes) => boxes.map((b) => b.value));
  assert.deepEqual(entries, [path.join(tree, hostileFolder), path.join(tree, 'first.txt'), path.join(tree, 'other')]);

  await page.locator('#listing a.pvx-open', { hasText: hostileFolder }).click();
  await page.locator('#listing h5', { hasText: `Listing: ${folderPath}` }).waitFor();
  const lines = await page.locator('#listing .pvx-entry').evaluateAll((rows) =>
    rows.map((r) => [r.querySelector('input').value, r.textContent]));
  assert.deepEqual(lines, [
    [path.join(folderPath, 'inner'), '[DIR] innerSelect Directory'],
    [path.join(folderPath, hostileFile), hostileFile],
  ]);
  await screenshot(page, 'index-files-hostile');

  // Enter in the path field browses too, and does not post the form.
  await page.locator('#browse-path').fill(path.join(tree, 'other'));
  await page.locator('#browse-path').press('Enter');
  await page.locator('#listing h5', { hasText: `Listing: ${path.join(tree, 'other')}` }).waitFor();
  assert.equal(await page.locator('#overlay').isVisible(), false);
});

test('a new listing replaces the previous one and its ticks', async () => {
  await openSelection();
  await openFilesTab();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await page.locator('#listing h5', { hasText: `Listing: ${tree}` }).waitFor();
  await page.locator(`#listing input[value="${path.join(tree, 'first.txt')}"]`).check();
  await page.locator('#listing a.pvx-open', { hasText: 'other' }).click();
  await page.locator('#listing h5', { hasText: 'other' }).waitFor();
  await page.locator(`#listing input[value="${path.join(tree, 'other', 'second.txt')}"]`).check();

  // What the form posts: the ticked box of the current listing only.
  let posted;
  await page.route(`${program.url}/backup`, async (route) => {
    posted = route.request().postData();
    await route.fulfill({ status: 400, contentType: 'text/plain', body: 'refused by the test\n' });
  });
  await page.locator('button[type="submit"]').click();
  await page.waitForFunction(() => !document.getElementById('overlay').classList.contains('d-none'));
  await screenshot(page, 'index-overlay');
  for (let i = 0; i < 50 && posted === undefined; i++) await page.waitForTimeout(100);
  assert.deepEqual([...new URLSearchParams(posted)], [['file', path.join(tree, 'other', 'second.txt')]]);
  await page.unrouteAll();
});

test('"/browse" errors are shown as alerts and keep the listing', async () => {
  await openSelection();
  await openFilesTab();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await page.locator('#listing h5', { hasText: `Listing: ${tree}` }).waitFor();

  await page.locator('#browse-path').fill(path.join(tree, 'missing'));
  assert.equal(await alertAfter(() => page.locator('#browse-button').click()), 'Error 500: Internal Server Error');
  await page.locator('#browse-path').fill('');
  assert.equal(await alertAfter(() => page.locator('#browse-button').click()), 'Error 400: Bad Request');

  const isBrowse = (url) => url.pathname === '/browse';
  await page.route(isBrowse, (route) => route.abort());
  await page.locator('#browse-path').fill('/x y');
  assert.equal(await alertAfter(() => page.locator('#browse-button').click()), 'Network error requesting /browse?path=%2Fx%20y');
  await page.unrouteAll();
  await page.route(isBrowse, (route) => route.fulfill({ status: 200, body: 'not json' }));
  assert.match(await alertAfter(() => page.locator('#browse-button').click()), /^JSON parse error: SyntaxError/);
  await page.unrouteAll();

  assert.equal(await listingHeading(), `Listing: ${tree}`);
  assert.equal(await page.locator('#listing .pvx-entry').count(), 3);
});

test('sizes come in the background and the ticked total adds them up', async () => {
  await openSelection();
  // Every analysed item gets its size once the program has measured it.
  const zebra = page.locator('#apps label', { has: page.locator('input[value="Zebra Viewer"]') });
  await page.waitForFunction(() => document.querySelectorAll('#apps label[data-size]').length === 3, null, { timeout: 10000 });
  assert.match(await zebra.getAttribute('data-size'), /^\d+(\.\d)? (bytes?|KB|MB)$/);
  await openFilesTab();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await page.locator(`#listing input[value="${path.join(tree, 'first.txt')}"]`).check();
  await page.locator('#ticked-total', { hasText: '1 item ticked, 1 byte of files' }).waitFor({ timeout: 5000 });
  await page.locator(`#listing input[value="${path.join(tree, 'other')}"]`).check();
  await page.locator('#ticked-total', { hasText: '2 items ticked, 2 bytes of files' }).waitFor({ timeout: 5000 });
  await screenshot(page, 'index-sizes');
});

test('with nothing ticked the button says there is nothing to pack', async () => {
  await openSelection();
  const button = page.locator('button[type="submit"]');
  assert.equal(await button.isDisabled(), true);
  assert.equal((await button.textContent()).trim(), 'Nothing to pack: tick an item first');
  const box = page.locator('input[name="app"]').first();
  await box.check();
  assert.equal(await button.isDisabled(), false);
  assert.equal((await button.textContent()).trim(), 'Create Fingerprint');
  await box.uncheck();
  assert.equal(await button.isDisabled(), true);
  await screenshot(page, 'index-nothing-to-pack');
});

// The program's side of the job flow, played by the test: the job and the
// states the page polls, one after another.
async function playJob(states) {
  const asked = { state: 0 };
  await page.route(`${program.url}/backup`, (route) =>
    route.fulfill({ contentType: 'application/json', body: '{"job":"0badc0de"}\n' }));
  const named = (pathname) => (url) => url.pathname === pathname && url.searchParams.get('job') === '0badc0de';
  // The download itself goes to the program, which knows no such job: what
  // the page controls is that it asks for the job's fingerprint.
  await page.route(named('/backup/state'), (route) => {
    const state = states[Math.min(asked.state++, states.length - 1)];
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(state) });
  });
  return asked;
}

const running = {
  state: 'running', item: 'Zebra Viewer', bytesRead: 3 * 1048576, estimatedBytes: 12 * 1048576,
  elapsedSeconds: 4, secondsLeft: 12.2, sentBytes: 1048576, fileName: 'fingerprint.dat', error: '',
};

test('the page follows the job and shows the completion page only once it is done', async () => {
  const asked = await playJob([
    { ...running, state: 'queued', item: '', elapsedSeconds: 0, secondsLeft: null, bytesRead: 0, sentBytes: 0 },
    running, running, { ...running, state: 'done', item: '', secondsLeft: null }]);
  await openSelection();
  await page.locator('input[name="app"]').first().check();
  const downloaded = page.waitForEvent('download');
  await page.locator('button[type="submit"]').click();
  assert.equal((await downloaded).url(), `${program.url}/backup/fingerprint?job=0badc0de`);
  await page.locator('#backup-item', { hasText: 'Packing Zebra Viewer' }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator('#backup-figures').textContent(),
    '3.0 MB read of about 12.0 MB, 0:04 elapsed, about 0:12 left; 1.0 MB sent');
  assert.ok(page.url().endsWith('/'), 'still on the selection page while running');
  await screenshot(page, 'index-packing');
  await page.waitForURL(`${program.url}/fingerprint_complete.html?job=0badc0de`, { timeout: 10000 });
  assert.equal(asked.state, 4, 'the page moved on at the first "done"');
  await page.unrouteAll();
});

test('a failed or abandoned job is shown with its reason, and the selection stays', async () => {
  for (const [state, error] of [['failed', 'Packing failed: disk full'], ['gone', 'The browser stopped taking the download: reset']]) {
    await playJob([running, { ...running, state, error }]);
    await openSelection();
    await page.locator('input[name="app"]').first().check();
    await page.locator('button[type="submit"]').click();
    await page.locator('#backup-error', { hasText: error }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#backup-failed h4').textContent(), 'The fingerprint was not created');
    await screenshot(page, `index-backup-${state}`);
    await page.waitForTimeout(1500);
    assert.ok(page.url().endsWith('/'), 'no completion page after a failure');
    await page.locator('#backup-back').click();
    assert.equal(await page.locator('#overlay').isVisible(), false);
    assert.equal(await page.locator('input[name="app"]').first().isChecked(), true);
    await page.unrouteAll();
  }
});

test('a refused selection is shown with the program\'s words', async () => {
  await openSelection();
  // A ticked box of a field the program does not know selects nothing.
  await page.evaluate(() => {
    const box = document.querySelector('input[name="app"]');
    box.name = 'unknown';
    box.checked = true;
    box.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.locator('button[type="submit"]').click();
  await page.locator('#backup-error', {
    hasText: 'Nothing to pack: tick at least one application, service, task, variable, file or folder',
  }).waitFor({ timeout: 5000 });
});

test('the completion page', async () => {
  await page.goto(`${program.url}/fingerprint_complete.html`);
  assert.equal(await page.title(), 'Portavex for Windows');
  assert.equal(await page.locator('.pvx-check-icon').evaluate((e) => getComputedStyle(e).color), 'rgb(40, 167, 69)');
  assert.equal(await page.locator('.alert-success h4').textContent(), 'Success!');
  assert.equal(await page.locator('.alert-success ol li').count(), 3);
  await screenshot(page, 'fingerprint-complete');
  await page.locator('a', { hasText: 'Return to the Portavex Dashboard' }).click();
  await page.locator('#selection').waitFor();
});

// The source machine's pages in headless Chromium: progress, selection with its
// tabs and folder browser, the download flow's script and the completion page.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, packSelection, renderPage, screenshot, serveOnce, startProgram, tempFolder } from './harness.mjs';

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

async function openFilesTab() {
  await page.locator('#files-tab').click();
  await page.locator('#files').waitFor({ state: 'visible' });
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

// Each row of a list as "value | name | facts | list elements".
async function rowsOf(tab) {
  return page.locator(`#${tab} .pvx-row`).evaluateAll((rows) => rows.map((r) => [
    r.querySelector('input').value, r.querySelector('.pvx-name').textContent,
    ...Array.from(r.querySelectorAll('.pvx-fact, .pvx-multi li'), (f) => f.textContent),
    ...(r.classList.contains('pvx-system') ? ['Windows component'] : [])].join(' | ')));
}

test('the lists show the fixture machine sorted, with the facts that decide and names as written', async () => {
  await openSelection();
  assert.deepEqual(await rowsOf('apps'), [
    `Tom's "Editor" & <Tools> | Tom's "Editor" & <Tools> | Publisher: A&B <Co> | Version: 1.2`,
    'Zebra Viewer | Zebra Viewer | Publisher: Zebra Ltd',
    'alpha tool | alpha tool | Publisher: Alpha',
  ]);
  assert.deepEqual(await rowsOf('services'), [
    'AlphaSvc | AlphaSvc | Display name: Alpha Service | Start: Manual | Program: C:\\Program Files\\Alpha\\alpha.exe',
    'PvxSpooler | PvxSpooler | Display name: Print & <Spool> "Service" | Start: Automatic | Program: C:\\Windows\\spool.exe',
    'RpcSs | RpcSs | Display name: Remote Procedure Call (RPC) | Start: Automatic | Program: C:\\Windows\\system32\\svchost.exe | Windows component',
  ]);
  assert.deepEqual(await rowsOf('tasks'), [
    "Backup 'Nightly' & Co | \\Backup 'Nightly' & Co | Runs: Every week from 2026-01-01T03:00:00 | Command: C:\\Program Files\\Tom's Editor\\backup.exe --all & --quiet",
    'Microsoft/Windows/Defrag/ScheduledDefrag | \\Microsoft\\Windows\\Defrag\\ScheduledDefrag | Windows component',
  ]);
  assert.deepEqual(await rowsOf('envvars'), [
    'HKCU:TEMP | TEMP | Scope: User | Value: C:\\Users\\tester\\Temp',
    'NUMBER_OF_PROCESSORS | NUMBER_OF_PROCESSORS | Scope: Machine | Value: 16 | Windows component',
    'OS | OS | Scope: Machine | Value: Windows_NT | Windows component',
    'PATHEXT | PATHEXT | Scope: Machine | Value: .COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC | Windows component',
    'PROCESSOR_ARCHITECTURE | PROCESSOR_ARCHITECTURE | Scope: Machine | Value: AMD64 | Windows component',
    'PVX_DIRS | PVX_DIRS | Scope: Machine | C:\\Data | D:\\Shared & Co',
    'PVX_GREETING | PVX_GREETING | Scope: Machine | Value: say "hi" <now>',
    'Path | Path | Scope: Machine | Value: C:\\Windows;C:\\Tools & Co\\',
    'windir | windir | Scope: Machine | Value: %SystemRoot% | Windows component',
  ]);
  // Windows components are hidden until asked for, and marked when shown.
  await page.locator('#envvars-tab').click();
  const defaults = await page.locator('#envvars .pvx-row').evaluateAll((rows) => rows.filter((r) => r.offsetParent !== null).length);
  assert.equal(defaults, 4);
  assert.equal(await page.locator('#system-note').textContent(),
    '7 Windows components are hidden: built-in services, machine-specific variables, Windows tasks.');
  await screenshot(page, 'index-envvars-default');
  await page.locator('#show-system').click();
  assert.equal(await page.locator('#show-system').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#envvars .pvx-row .badge', { hasText: 'Windows component' }).count(), 5);
  assert.equal(await page.locator('#envvars .pvx-row:visible').count(), 9);
  await screenshot(page, 'index-envvars-windows-components');
  await page.locator('#show-system').click();
  assert.equal(await page.locator('#envvars .pvx-row:visible').count(), 4);
});

test('ticking every variable that is not a Windows component takes two clicks', async () => {
  await openSelection();
  await page.locator('#envvars-tab').click();
  await page.locator('#envvars-all').click();
  const ticked = await page.locator('#envvars input[name="env"]:checked').evaluateAll((boxes) => boxes.map((b) => b.value));
  assert.deepEqual(ticked, ['HKCU:TEMP', 'PVX_DIRS', 'PVX_GREETING', 'Path']);
  assert.equal(await page.locator('#envvars-count').textContent(), '4 of 9 selected, 4 shown');
  await screenshot(page, 'index-envvars-all');
});

test('the filter narrows a list; select all and none act on the rows shown; the count follows', async () => {
  await openSelection();
  await page.locator('#show-system').click();
  await page.locator('#envvars-tab').click();
  assert.equal(await page.locator('#envvars-count').textContent(), '0 of 9 selected');
  // Any word shown counts: names, values, scopes; every word must match.
  await page.locator('#envvars-filter').fill('pvx');
  assert.deepEqual(await page.locator('#envvars .pvx-row:visible input').evaluateAll((b) => b.map((x) => x.value)), ['PVX_DIRS', 'PVX_GREETING']);
  await page.locator('#envvars-filter').fill('machine processor');
  assert.deepEqual(await page.locator('#envvars .pvx-row:visible input').evaluateAll((b) => b.map((x) => x.value)),
    ['NUMBER_OF_PROCESSORS', 'PROCESSOR_ARCHITECTURE']);
  await page.locator('#envvars-all').click();
  assert.equal(await page.locator('#envvars-count').textContent(), '2 of 9 selected, 2 shown');
  // Enter in the filter does not post the form.
  await page.locator('#envvars-filter').press('Enter');
  assert.equal(await page.locator('#review').isVisible(), false);
  await page.locator('#envvars-filter').fill('shared');
  assert.deepEqual(await page.locator('#envvars .pvx-row:visible input').evaluateAll((b) => b.map((x) => x.value)), ['PVX_DIRS']);
  await page.locator('#envvars-all').click();
  await page.locator('#envvars-filter').fill('');
  assert.equal(await page.locator('#envvars-count').textContent(), '3 of 9 selected');
  await screenshot(page, 'index-envvars-filtered');
  await page.locator('#envvars-filter').fill('NUMBER');
  await page.locator('#envvars-none').click();
  await page.locator('#envvars-filter').fill('');
  assert.deepEqual(await page.locator('#envvars input:checked').evaluateAll((b) => b.map((x) => x.value)),
    ['PROCESSOR_ARCHITECTURE', 'PVX_DIRS']);
  // Every tab counts its own rows.
  await page.locator('#services-tab').click();
  await page.locator('#services-all').click();
  assert.equal(await page.locator('#services-count').textContent(), '3 of 3 selected');
  assert.equal(await page.locator('#apps-count').textContent(), '0 of 3 selected');
});

test('a drive button lists the root of its drive, folders first with sizes and times', async () => {
  await openSelection();
  await openFilesTab();
  assert.equal(await page.locator('#browse-path').inputValue(), '/');
  await page.locator('button.pvx-drive', { hasText: '/' }).click();
  await page.locator('#listing h5').waitFor();
  assert.equal(await listingHeading(), 'Listing: /');
  const tmp = page.locator('#listing .pvx-entry[data-path="/tmp"]');
  assert.equal(await tmp.locator('a.pvx-open').textContent(), 'tmp');
  assert.equal(await tmp.locator('input.pvx-pick').inputValue(), '/tmp');
  assert.match(await tmp.locator('td').nth(2).textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.equal(await page.locator('#browse-up').isDisabled(), true);
  await screenshot(page, 'index-files-root');
});

test('a folder whose name holds an apostrophe and an ampersand is listed and opened', async () => {
  await openSelection();
  await openFilesTab();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await listed(`Listing: ${tree}`);
  const folderPath = path.join(tree, hostileFolder);
  const entries = await page.locator('#listing input.pvx-pick').evaluateAll((boxes) => boxes.map((b) => b.value));
  assert.deepEqual(entries, [path.join(tree, hostileFolder), path.join(tree, 'other'), path.join(tree, 'first.txt')]);

  await page.locator('#listing a.pvx-open', { hasText: hostileFolder }).click();
  await listed(`Listing: ${folderPath}`);
  const lines = await page.locator('#listing .pvx-entry').evaluateAll((rows) =>
    rows.map((r) => [r.querySelector('input').value, r.cells[0].textContent, r.cells[1].textContent]));
  assert.deepEqual(lines, [
    [path.join(folderPath, 'inner'), 'inner', ''],
    [path.join(folderPath, hostileFile), hostileFile, '1 byte'],
  ]);
  // The path box and the breadcrumb follow the move.
  assert.equal(await page.locator('#browse-path').inputValue(), folderPath);
  assert.equal(await page.locator('#breadcrumb li.active').textContent(), hostileFolder);
  await screenshot(page, 'index-files-hostile');

  // Enter in the path field browses too, and does not post the form.
  await page.locator('#browse-path').fill(path.join(tree, 'other'));
  await page.locator('#browse-path').press('Enter');
  await listed(`Listing: ${path.join(tree, 'other')}`);
  assert.equal(await page.locator('#overlay').isVisible(), false);
  assert.equal(await page.locator('#review').isVisible(), false);
});

test('Up and the breadcrumb move through the folders, the path box following', async () => {
  await openSelection();
  await openFilesTab();
  const inner = path.join(tree, hostileFolder, 'inner');
  await page.locator('#browse-path').fill(inner);
  await page.locator('#browse-path').press('Enter');
  await listed(`Listing: ${inner}`);
  await page.locator('#browse-up').click();
  await listed(`Listing: ${path.join(tree, hostileFolder)}`);
  assert.equal(await page.locator('#browse-path').inputValue(), path.join(tree, hostileFolder));
  const crumbs = await page.locator('#breadcrumb li').allTextContents();
  assert.deepEqual(crumbs, ['/', ...path.join(tree, hostileFolder).split('/').filter(Boolean)]);
  await page.locator('#breadcrumb a.pvx-crumb', { hasText: path.basename(tree) }).click();
  await listed(`Listing: ${tree}`);
  assert.equal(await page.locator('#browse-path').inputValue(), tree);
  await page.locator('#breadcrumb a.pvx-crumb', { hasText: '/' }).first().click();
  await listed('Listing: /');
  assert.equal(await page.locator('#browse-path').inputValue(), '/');
  assert.equal(await page.locator('#browse-up').isDisabled(), true);
  await screenshot(page, 'index-files-breadcrumb');
});

test('picks from three folders stay in the basket, are removable one by one, and are what the form posts', async () => {
  await openSelection();
  await openFilesTab();
  const picks = [path.join(tree, 'first.txt'), path.join(tree, 'other', 'second.txt'), path.join(tree, hostileFolder, hostileFile)];
  for (const pick of picks) {
    await page.locator('#browse-path').fill(path.dirname(pick));
    await page.locator('#browse-path').press('Enter');
    await listed(`Listing: ${path.dirname(pick)}`);
    await page.locator('#listing input.pvx-pick').and(page.locator(`[value="${pick.replaceAll('"', '\\"')}"]`)).check();
  }
  // Back in the first folder, its pick is still ticked.
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await listed(`Listing: ${tree}`);
  assert.equal(await page.locator(`#listing input.pvx-pick[value="${picks[0]}"]`).isChecked(), true);
  assert.deepEqual(await page.locator('#basket-list li').allTextContents(), picks);
  assert.equal(await page.locator('#basket-count').textContent(), '3');
  await screenshot(page, 'index-files-basket');

  // Removing from the basket unticks the listed entry too.
  await page.locator(`#basket-list li[data-path="${picks[0]}"] button.pvx-remove`).click();
  assert.equal(await page.locator(`#listing input.pvx-pick[value="${picks[0]}"]`).isChecked(), false);
  assert.deepEqual(await page.locator('#basket-list li').allTextContents(), picks.slice(1));
  await page.locator(`#listing input.pvx-pick[value="${picks[0]}"]`).check();

  let posted;
  await page.route(`${program.url}/backup`, async (route) => {
    posted = route.request().postData();
    await route.fulfill({ status: 400, contentType: 'text/plain', body: 'refused by the test\n' });
  });
  await packSelection(page);
  await page.waitForFunction(() => !document.getElementById('overlay').classList.contains('d-none'));
  await screenshot(page, 'index-overlay');
  for (let i = 0; i < 50 && posted === undefined; i++) await page.waitForTimeout(100);
  assert.deepEqual([...new URLSearchParams(posted)], [['file', picks[1]], ['file', picks[2]], ['file', picks[0]]]);
  await page.unrouteAll();
});

test('the program\'s own words about a path are shown in the page, and the listing stays', async () => {
  await openSelection();
  await openFilesTab();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await listed(`Listing: ${tree}`);
  let alerts = 0;
  page.on('dialog', (dialog) => { alerts++; dialog.dismiss(); });

  const error = page.locator('#browse-error');
  await page.locator('#browse-path').fill(path.join(tree, 'missing'));
  await page.locator('#browse-button').click();
  await error.filter({ hasText: `Cannot read "${path.join(tree, 'missing')}": ` }).waitFor();
  await screenshot(page, 'index-files-cannot-read');
  await page.locator('#browse-path').fill('Documents');
  await page.locator('#browse-path').press('Enter');
  await error.filter({ hasText: '"Documents" is not a full path: start it with a drive, such as C:\\.' }).waitFor();
  await page.locator('#browse-path').fill('');
  await page.locator('#browse-button').click();
  await error.filter({ hasText: 'Type the full path of a folder, such as C:\\Users.' }).waitFor();

  const isBrowse = (url) => url.pathname === '/browse';
  await page.route(isBrowse, (route) => route.abort());
  await page.locator('#browse-path').fill('/x y');
  await page.locator('#browse-button').click();
  await error.filter({ hasText: 'The program could not be reached to list /x y.' }).waitFor();
  await page.unrouteAll();
  await page.route(isBrowse, (route) => route.fulfill({ status: 200, body: 'not json' }));
  await page.locator('#browse-button').click();
  await error.filter({ hasText: 'The program\'s answer for /x y could not be read.' }).waitFor();
  await page.unrouteAll();

  assert.equal(alerts, 0, 'no alert boxes');
  assert.equal(await listingHeading(), `Listing: ${tree}`);
  assert.equal(await page.locator('#listing .pvx-entry').count(), 3);
  // A listing that works again clears the message.
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await page.waitForFunction(() => document.getElementById('browse-error').classList.contains('d-none'));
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

test('the review shows what is ticked per kind, the estimated size and the free space, before anything is packed', async () => {
  await openSelection();
  let posted = 0;
  await page.route(`${program.url}/backup`, (route) => { posted++; return route.fulfill({ status: 400, body: 'refused by the test\n' }); });
  await page.waitForFunction(() => document.querySelectorAll('#apps label[data-size]').length === 3, null, { timeout: 10000 });
  await page.locator('input[name="app"][value="Zebra Viewer"]').check();
  await page.locator('#envvars-tab').click();
  await page.locator('#envvars-all').click();
  await openFilesTab();
  await page.locator('#browse-path').fill(tree);
  await page.locator('#browse-button').click();
  await page.locator(`#listing input[value="${path.join(tree, 'first.txt')}"]`).check();
  await page.locator('#ticked-total', { hasText: '6 items ticked' }).waitFor();
  await page.waitForFunction(() => !document.getElementById('ticked-total').textContent.includes('measured'));

  await page.locator('#create').click();
  await page.locator('#review').waitFor({ state: 'visible' });
  const kinds = await page.locator('#review-kinds li').evaluateAll((items) =>
    items.map((li) => [li.querySelector('strong').textContent, li.querySelector('.pvx-review-names').textContent]));
  assert.deepEqual(kinds, [
    ['Applications: 1', 'Zebra Viewer'],
    ['Env Vars: 4', 'TEMP, PVX_DIRS, PVX_GREETING, Path'],
    ['Files: 1', path.join(tree, 'first.txt')],
  ]);
  const total = (await page.locator('#ticked-total').textContent()).match(/ticked, (.*) of files/)[1];
  assert.equal(await page.locator('#review-size').textContent(), `Estimated size: ${total} of files to read.`);
  await page.locator('#review-space', { hasText: 'Free space in ' }).waitFor();
  assert.match(await page.locator('#review-space').textContent(),
    new RegExp(`^Free space in ${program.workDir.replaceAll('/', '\\/')}, where the fingerprint belongs beside the program: \\d+\\.\\d [KMGT]B\\.$`));
  await screenshot(page, 'index-review');
  assert.equal(posted, 0, 'nothing posted before "Pack and download"');

  // Back to the selection, a change closes the review; packing happens only from it.
  await page.locator('#review-back').click();
  assert.equal(await page.locator('#review').isVisible(), false);
  await page.locator('#create').click();
  await page.locator('#envvars-tab').click();
  await page.locator('#envvars-none').click();
  assert.equal(await page.locator('#review').isVisible(), false);
  await packSelection(page);
  await page.locator('#backup-error', { hasText: 'refused by the test' }).waitFor({ timeout: 5000 });
  assert.equal(posted, 1);
  await page.unrouteAll();
});

test('with nothing ticked the button says there is nothing to pack', async () => {
  await openSelection();
  const button = page.locator('#create');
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
    { ...running, registryPercent: 41 }, { ...running, registryPercent: 41 }, { ...running, registryPercent: 41 },
    running, running, { ...running, state: 'done', item: '', secondsLeft: null }]);
  await openSelection();
  await page.locator('input[name="app"]').first().check();
  const downloaded = page.waitForEvent('download');
  await packSelection(page);
  assert.equal((await downloaded).url(), `${program.url}/backup/fingerprint?job=0badc0de`);
  // While the registry walk runs, the figures say how far it has come.
  await page.locator('#backup-figures', { hasText: 'reading the registry' }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator('#backup-figures').textContent(),
    'reading the registry: 41% of keys; 3.0 MB read of about 12.0 MB, 0:04 elapsed, about 0:12 left; 1.0 MB sent');
  await page.locator('#backup-figures', { hasText: /^3\.0 MB read/ }).waitFor({ timeout: 10000 });
  await page.locator('#backup-item', { hasText: 'Packing Zebra Viewer' }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator('#backup-figures').textContent(),
    '3.0 MB read of about 12.0 MB, 0:04 elapsed, about 0:12 left; 1.0 MB sent');
  assert.ok(page.url().endsWith('/'), 'still on the selection page while running');
  await screenshot(page, 'index-packing');
  await page.waitForURL(`${program.url}/fingerprint_complete.html?job=0badc0de`, { timeout: 10000 });
  assert.equal(asked.state, 7, 'the page moved on at the first "done"');
  await page.unrouteAll();
});

test('a failed or abandoned job is shown with its reason, and the selection stays', async () => {
  for (const [state, error] of [['failed', 'Packing failed: disk full'], ['gone', 'The browser stopped taking the download: reset']]) {
    await playJob([running, { ...running, state, error }]);
    await openSelection();
    await page.locator('input[name="app"]').first().check();
    await packSelection(page);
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
  await packSelection(page);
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

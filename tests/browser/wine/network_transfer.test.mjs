// The fingerprint sent from one machine to another as users meet it: two Wine
// prefixes, portavex.exe in each, listening on 127.0.0.1 only. Chromium reads
// the pairing code and the port from the new machine's page, types them into
// the old machine's review step, and the new machine's page moves on to the
// restore listing of what was sent.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freshPrefix, openBrowser, screenshot, startWindowsProgram, windowsBuild } from '../harness.mjs';

const netEnv = {
  PORTAVEX_TRANSFER_LISTEN: '127.0.0.1',
  PORTAVEX_TRANSFER_PORT: '0',
  PORTAVEX_TRANSFER_STALL_SECONDS: '10',
};

let oldMachine;
let newMachine;
let browser;

before(async () => {
  const source = path.join(windowsBuild, 'browser', 'net-old');
  const target = path.join(windowsBuild, 'browser', 'net-new');
  freshPrefix(source);
  freshPrefix(target);
  const folder = path.join(source, 'drive_c', 'NetPages');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'letter.txt'), 'sent without a file\r\n');
  oldMachine = await startWindowsProgram(source, netEnv);
  newMachine = await startWindowsProgram(target, netEnv);
  browser = await openBrowser();
});

after(async () => {
  assert.deepEqual(browser?.foreign ?? [], [], 'every request stays on the loopback interface');
  await browser?.close();
  await oldMachine?.stop();
  await newMachine?.stop();
});

test('the code read from the new machine lets the old one send, and the listing opens there', async () => {
  const receiving = await browser.context.newPage();
  await receiving.goto(`${newMachine.url}/restore`);
  await receiving.locator('#receive-start').click();
  await receiving.waitForURL(/\/receive$/);
  const code = (await receiving.locator('#pairing-code').textContent()).trim();
  const port = (await receiving.locator('#receive-port').textContent()).trim();
  assert.match(code, /^\d{6}( [a-z]{4}){5}$/);
  assert.equal((await receiving.locator('#receive-addresses li').allTextContents()).join(), `127.0.0.1:${port}`);
  await screenshot(receiving, 'wine-receive-waiting');

  const sending = await browser.context.newPage();
  await sending.goto(oldMachine.url);
  await sending.locator('#selection').waitFor();
  await sending.locator('#files-tab').click();
  await sending.locator('#browse-path').fill('C:\\NetPages');
  await sending.locator('#browse-button').click();
  await sending.locator('#listing input[value$="\\\\letter.txt"]').check();
  await sending.locator('#create').click();
  await sending.locator('#review').waitFor({ state: 'visible' });
  await sending.locator('#send-address').fill(`127.0.0.1:${port}`);
  await sending.locator('#send-code').fill(code);
  await sending.locator('#send').click();
  await sending.waitForURL(/\/fingerprint_complete\.html\?job=/, { timeout: 120000 });

  await receiving.waitForURL(/\/restore$/, { timeout: 60000 });
  const box = receiving.locator('input[name="file"][value="C:\\\\NetPages\\\\letter.txt"]');
  assert.equal(await box.count(), 1, await receiving.content());
  await screenshot(receiving, 'wine-receive-listing');
});

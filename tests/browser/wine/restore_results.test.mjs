// The results page of a restore as a user reads it, against portavex.exe under
// Wine: a fingerprint lists a file item under a relative path, which the
// restore refuses, and this machine's NUMBER_OF_PROCESSORS, which it keeps.
// The refusal shows the path as Windows writes it, one backslash per
// separator; the variable shows "kept" in its own colour, not "restored", and
// this machine's value is still there. An ordinary variable beside it is
// restored.
//
// Needs the Windows build (PORTAVEX_WINDOWS_BUILD, default build/windows)
// and Wine; skipped without them.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freshPrefix, openBrowser, screenshot, startWindowsProgram, tempFolder, wineEnv, windowsProgram } from '../harness.mjs';

const runnable = existsSync(windowsProgram) && existsSync('/usr/bin/wine');
const prefix = path.join(path.dirname(windowsProgram), 'browser-restore-results-prefix');
const machineEnv = 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment';
const relative = '..\\pvx_rel\\docs';

let program;
let browser;
let page;
let workDir;
let processorsHere;

function wine(...args) {
  return execFileSync('wine', args, { env: wineEnv(prefix), encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
}

// The data of a machine variable as reg.exe shows it, or null.
function machineVariable(name) {
  try {
    const out = wine('reg', 'query', machineEnv, '/v', name);
    const line = out.split(/\r?\n/).find((l) => l.trim().startsWith(name));
    return line ? line.trim().split(/\s{2,}|\t/).slice(2).join(' ') : null;
  } catch {
    return null;
  }
}

// A plain fingerprint as an attacker or a damaged tool could write it: the
// variables' registry exports as the program writes them, and a file item
// whose recorded path is relative.
function placeFingerprint(file) {
  const script = `
import io, json, sys, zipfile
out, relative = sys.argv[1:3]
key = r"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"
def export(name, value):
    text = "Windows Registry Editor Version 5.00\\r\\n\\r\\n[%s]\\r\\n\\"%s\\"=\\"%s\\"\\r\\n\\r\\n" % (key, name, value)
    return text.encode("utf-8")
manifest = {"envVars": {"NUMBER_OF_PROCESSORS": "envvars/NUMBER_OF_PROCESSORS", "PVX_RESULTS_HOME": "envvars/PVX_RESULTS_HOME"},
            "files": {relative: "filesRoot/docs"}}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("manifest.json", json.dumps(manifest))
    z.writestr("envvars/NUMBER_OF_PROCESSORS/envvar.reg", export("NUMBER_OF_PROCESSORS", "64"))
    z.writestr("envvars/PVX_RESULTS_HOME/envvar.reg", export("PVX_RESULTS_HOME", r"C:\\\\PvxResults"))
    z.writestr("filesRoot/docs/docs/a.txt", "a")
`;
  execFileSync('python3', ['-c', script, file, relative]);
}

before(async () => {
  if (!runnable) return;
  freshPrefix(prefix);
  // The machine's own processor count, as Windows (and Wine) set it at start.
  processorsHere = machineVariable('NUMBER_OF_PROCESSORS');
  if (processorsHere === null) {
    wine('reg', 'add', machineEnv, '/v', 'NUMBER_OF_PROCESSORS', '/t', 'REG_SZ', '/d', '2', '/f');
    processorsHere = '2';
  }
  workDir = tempFolder('pvx-wine-results-');
  placeFingerprint(path.join(workDir, 'fingerprint.zip'));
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

test('the results page shows a refused relative path as Windows writes it and a kept variable as "kept"', { skip: !runnable && 'no Windows build or Wine' }, async () => {
  await page.goto(`${program.url}/restore`, { timeout: 120000 });
  await page.locator('#restore').waitFor({ timeout: 120000 });
  await page.locator('#envvars-tab').click();
  await page.locator('input[name="env"][value="NUMBER_OF_PROCESSORS"]').check();
  await page.locator('input[name="env"][value="PVX_RESULTS_HOME"]').check();
  await page.locator('#files-tab').click();
  await page.locator(`input[name="file"][value=${JSON.stringify(relative)}]`).check();
  await Promise.all([page.waitForURL(/\/restore-job\?job=\d+$/, { timeout: 120000 }),
    page.locator('#restore button[type="submit"]').click()]);
  await page.locator('#restore-report').waitFor({ timeout: 300000 });
  await screenshot(page, 'restore-wine-results-kept-refused');

  const rows = {};
  for (const row of await page.locator('#restore-report tbody tr').all()) {
    const name = (await row.locator('td').first().evaluate((td) => td.firstChild.textContent)).trim();
    const badge = row.locator('.badge');
    rows[name] = { outcome: (await badge.textContent()).trim(), colour: await badge.getAttribute('class') };
  }
  assert.deepEqual(rows, {
    NUMBER_OF_PROCESSORS: { outcome: 'kept', colour: 'badge text-bg-info' },
    PVX_RESULTS_HOME: { outcome: 'restored', colour: 'badge text-bg-success' },
    [relative]: { outcome: 'failed', colour: 'badge text-bg-danger' },
  });
  // The refusal names the path with one backslash per separator, as Explorer takes it.
  assert.deepEqual(await page.locator('.alert-danger li').allTextContents(),
    ['File ..\\pvx_rel\\docs: "..\\pvx_rel\\docs" is not an absolute path']);
  const refusal = page.locator('#restore-report tbody tr', { hasText: relative }).locator('.text-danger');
  assert.equal((await refusal.textContent()).trim(), '"..\\pvx_rel\\docs" is not an absolute path');
  const kept = page.locator('#restore-report tbody tr', { hasText: 'NUMBER_OF_PROCESSORS' }).locator('.pvx-note');
  assert.equal((await kept.textContent()).trim(),
    "kept this machine's own value: the fingerprint's describes the machine it was made on");

  // The machine is as the page says.
  assert.equal(machineVariable('NUMBER_OF_PROCESSORS'), processorsHere);
  assert.equal(machineVariable('PVX_RESULTS_HOME'), 'C:\\PvxResults');
  assert.equal(existsSync(path.join(path.dirname(workDir), 'pvx_rel')), false);

  // The report beside the fingerprint says the same.
  const reportName = (await page.locator('#report-file').textContent()).match(/portavex-restore-\d{8}-\d{6}\.log/)[0];
  const report = readFileSync(path.join(workDir, reportName), 'utf8');
  assert.match(report, /Items: 3 \(1 restored, 1 kept, 0 skipped, 1 failed\)/);
  assert.match(report, /\r\nkept: Env var NUMBER_OF_PROCESSORS \(/);
  assert.ok(report.includes('\r\nfailed: File ..\\pvx_rel\\docs (0 bytes written, '), report);
  assert.ok(report.includes('    "..\\pvx_rel\\docs" is not an absolute path\r\n'), report);
});

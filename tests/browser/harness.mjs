// Shared pieces of the browser tests: the native program running against the
// fixture machine, or portavex.exe under Wine in the seeded demo prefix;
// headless Chromium with a fresh profile, a watch on every request the pages
// make, and screenshots kept under build/browser-artifacts.

import { spawn, execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const programPath = process.env.PORTAVEX_BIN || path.join(repoRoot, 'build/native/portavex');
export const renderPath =
  process.env.PORTAVEX_RENDER_BIN || path.join(path.dirname(programPath), 'portavex-render-page');
export const artifactDir = path.join(repoRoot, 'build/browser-artifacts');
export const fixtureDir = path.join(here, 'fixtures/machine');
export const windowsBuild = process.env.PORTAVEX_WINDOWS_BUILD || path.join(repoRoot, 'build/windows');
export const windowsProgram = path.join(windowsBuild, 'portavex.exe');

const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function tempFolder(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

function launchProgram(simMachine, workDir) {
  return spawnProgram(programPath, [], workDir, { ...process.env, PORTAVEX_SIM_MACHINE: simMachine, BROWSER: 'true' }, 20000);
}

// Starts the command and resolves once its log names the port it listens on.
function spawnProgram(command, args, workDir, env, patience) {
  return new Promise((resolve, reject) => {
    const proc = spawn(command, args, { cwd: workDir, env, stdio: ['ignore', 'ignore', 'pipe'] });
    const state = { log: '' };
    const timer = setTimeout(() => {
      proc.kill();
      reject(new Error(`portavex printed no port within ${patience / 1000} s:\n${state.log}`));
    }, patience);
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (chunk) => {
      state.log += chunk;
      const m = /Opened ephemeral port (\d+)\. /.exec(state.log);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, port: Number(m[1]), state });
      }
    });
    proc.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`portavex exited with status ${code} before it listened:\n${state.log}`));
    });
  });
}

// Ends a started program and waits until it is gone.
async function endProgram(proc) {
  if (proc.exitCode !== null) return;
  const exited = new Promise((r) => proc.once('exit', r));
  proc.kill();
  await exited;
}

// Starts the program in an empty working folder (no fingerprint there) against
// the fixture machine (or the machine folder given) and waits for its analysis
// to finish. Should the fixture's registry.reg fail to load, it runs without it
// and says so: `registryLoaded` is then false, and checks of the listed data
// fail or skip.
export async function startProgram(machineDir = fixtureDir) {
  const workDir = tempFolder('pvx-browser-work-');
  let registryLoaded = true;
  let bare;
  let running;
  try {
    running = await launchProgram(machineDir, workDir);
  } catch (err) {
    if (!err.message.includes('registry.reg')) throw err;
    console.error(`the fixture registry did not load; running without it:\n${err.message}`);
    bare = tempFolder('pvx-browser-machine-');
    cpSync(machineDir, bare, { recursive: true });
    rmSync(path.join(bare, 'registry.reg'));
    registryLoaded = false;
    running = await launchProgram(bare, workDir);
  }
  const { proc, port, state } = running;
  await waitForAnalysis(port, state, 20000);
  return {
    port,
    url: `http://localhost:${port}`,
    registryLoaded,
    workDir,
    log: () => state.log,
    async stop() {
      await endProgram(proc);
      rmSync(workDir, { recursive: true, force: true });
      if (bare) rmSync(bare, { recursive: true, force: true });
    },
  };
}

async function waitForAnalysis(port, state, patience) {
  const deadline = Date.now() + patience;
  for (;;) {
    const progress = await (await fetch(`http://127.0.0.1:${port}/progress`)).json();
    if (progress.done) return;
    if (Date.now() > deadline) throw new Error(`analysis not done: ${JSON.stringify(progress)}\n${state.log}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The environment of a Wine command in the prefix: quiet, without the Mono and
// Gecko installers, and without opening a browser of its own.
export function wineEnv(prefix, extra = {}) {
  return {
    ...process.env,
    WINEPREFIX: prefix,
    WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
    BROWSER: 'true',
    ...extra,
  };
}

// The demo machine's Wine prefix (scripts/demo-prefix.sh), made once per
// build and reused; its own folder, apart from the end-to-end tier's.
export function demoPrefix(name = 'source') {
  const prefix = path.join(windowsBuild, 'browser', name);
  execFileSync(path.join(repoRoot, 'scripts/demo-prefix.sh'), [prefix], { stdio: 'inherit' });
  return prefix;
}

// Makes the prefix an empty, booted one (scripts/fresh-prefix.sh copies a
// booted template).
export function freshPrefix(prefix) {
  execFileSync(path.join(repoRoot, 'scripts/fresh-prefix.sh'), [prefix], { stdio: 'inherit' });
}

// A host path as Wine's Z: drive shows it.
export function windowsPath(hostPath) {
  return 'Z:' + path.resolve(hostPath).replaceAll('/', '\\');
}

// Starts build/windows/portavex.exe under Wine in the prefix, with the extra
// environment, and waits for its analysis. It runs in the working folder given
// (the caller's to remove), else in an empty one of its own. stop() ends the
// program and the prefix's Wine server.
export async function startWindowsProgram(prefix, env = {}, { workDir: given } = {}) {
  const workDir = given ?? tempFolder('pvx-browser-wine-work-');
  const { proc, port, state } = await spawnProgram('wine', [windowsProgram], workDir, wineEnv(prefix, env), 120000);
  await waitForAnalysis(port, state, 180000);
  return {
    port,
    url: `http://localhost:${port}`,
    workDir,
    log: () => state.log,
    async stop() {
      await endProgram(proc);
      try {
        execFileSync('wineserver', ['-k'], { env: wineEnv(prefix), stdio: 'ignore' });
      } catch {
        // no server was left running
      }
      if (!given) rmSync(workDir, { recursive: true, force: true });
    },
  };
}

export const haveWindowsProgram = existsSync(windowsProgram);

function isLocal(url) {
  const u = new URL(url);
  if (!['http:', 'https:', 'ws:', 'wss:', 'ftp:'].includes(u.protocol)) return true;  // data:, blob:, about:
  return ['localhost', '127.0.0.1', '[::1]'].includes(u.hostname);
}

// Headless Chromium with a fresh profile. Every request the pages make is
// recorded in `foreign` unless it goes to the loopback interface, and such a
// request is aborted, so nothing leaves the machine even when a check fails.
export async function openBrowser() {
  const profile = tempFolder('pvx-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1280, height: 900 },
  });
  const foreign = [];
  context.on('request', (request) => {
    if (!isLocal(request.url())) foreign.push(request.url());
  });
  await context.route((url) => !isLocal(url.href), (route) => route.abort());
  return {
    context,
    foreign,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, `${name}.png`), fullPage: true });
}

// A page rendered from test data by portavex-render-page.
export function renderPage(kind, data) {
  const dir = tempFolder('pvx-render-');
  try {
    const file = path.join(dir, 'data.json');
    writeFileSync(file, JSON.stringify(data ?? {}));
    return execFileSync(renderPath, [kind, file], { encoding: 'utf8' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Serves `html` once at `url` in place of the program's answer; the assets the
// page loads still come from the program.
export async function serveOnce(page, url, html) {
  let served = false;
  await page.route(url, async (route) => {
    if (served || route.request().resourceType() !== 'document') return route.fallback();
    served = true;
    await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
  });
}

// Asks for the fingerprint as a user does: "Create Fingerprint", then, once
// the review shows what is ticked, "Pack and download".
export async function packSelection(page) {
  await page.locator('#create').click();
  await page.locator('#review').waitFor({ state: 'visible' });
  await page.locator('#pack').click();
}

// What the browser tests share: a real `uplinker serve` beside the fake
// Google server in a private temporary directory, Debian's headless
// Chromium through playwright-core, console errors and CSP violations
// collected, and helpers that wait for the page's notices.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const build = path.resolve(process.env.UPLINKER_BINARY_DIR || 'build');
export const shots = path.join(build, 'page-screenshots');

export function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function until(what, check, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function stop(child, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.once('exit', (code) => resolve(code));
    child.kill(signal);
  });
}

// One test's world: its directory, its processes, its browser page.
export class World {
  constructor(name) {
    fs.mkdirSync(shots, { recursive: true });
    this.dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), `uplinker-${name}-`)));
    this.home = path.join(this.dir, 'home');
    this.children = [];
    this.consoleErrors = [];
    this.allowedErrors = []; // console texts of failures a test provokes on purpose
  }

  start(program, args, env = process.env) {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.children.push(child);
    child.output = '';
    child.stdout.on('data', (d) => { child.output += d; });
    child.stderr.on('data', (d) => { child.output += d; });
    return child;
  }

  async startFake(chunkDelayMs = 700) {
    const fake = this.start(path.join(build, 'tools/fake_google'), [`--chunk-delay-ms=${chunkDelayMs}`, this.home]);
    const output = await until('the fake Google server', () => (fake.output.includes('VU_CA_FILE=') ? fake.output : null));
    this.fakeEnv = {};
    for (const line of output.split('\n')) {
      const match = /^export (\w+)=(.*)$/.exec(line.trim());
      if (match) this.fakeEnv[match[1]] = match[2];
    }
  }

  async startServe() {
    this.port ??= await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    const env = {
      PATH: '/usr/bin:/bin', HOME: this.dir, VU_NOTIFY_MACOS: '0', VU_NOTIFY_DESKTOP: '0', ...this.fakeEnv,
      BROWSER: path.join(build, 'tests/fake_browser'),
    };
    this.serve = this.start(path.join(build, 'uplinker'), ['serve', '--port', String(this.port), '--no-browser'], env);
    await until('the server', async () => {
      try {
        return (await fetch(`${this.base}/`)).ok;
      } catch {
        return false;
      }
    });
    return this.serve;
  }

  async openPage() {
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run'],
    });
    const page = await this.browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (this.allowedErrors.some((allowed) => text.includes(allowed))) return;
      this.consoleErrors.push(text);
    });
    page.on('pageerror', (err) => this.consoleErrors.push(`page error: ${err.message}`));
    // Confirmations are accepted; a prompt answers `page.nextPrompt`.
    page.on('dialog', (dialog) => {
      (page.dialogs ??= []).push(dialog.message());
      dialog.accept(page.nextPrompt ?? undefined);
    });
    await page.addInitScript(() => {
      window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await page.goto(`${this.base}/`);
    await page.waitForSelector('body[data-loaded="true"]');
    this.page = page;
    this.token = await page.locator('meta[name=uplinker-token]').getAttribute('content');
    return page;
  }

  // A call of the API as the page makes it (for set-up and checks).
  async api(method, route, body) {
    const response = await fetch(`${this.base}${route}`, {
      method,
      headers: { 'X-Uplinker-Token': this.token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const value = await response.json();
    assert.ok(response.ok, `${method} ${route}: ${response.status} ${JSON.stringify(value)}`);
    return value;
  }

  // Logs the alias in from the accounts view (the fake consents at once).
  async login(account) {
    const page = this.page;
    await page.click('[data-tab=accounts]');
    await page.fill('#login-form [name=account]', account);
    await page.click('#login-form button[type=submit]');
    await page.waitForSelector('#login-jobs li[data-state=done]', { timeout: 30000 });
    await page.waitForSelector('#accounts-body tr');
  }

  // Nothing went wrong in the page itself.
  async assertClean() {
    assert.deepEqual(await this.page.evaluate(() => window.__csp), []);
    assert.deepEqual(this.consoleErrors, []);
  }

  async run(main) {
    try {
      await main(this);
      console.log(`${path.basename(process.argv[1])} passed; screenshots in`, shots);
    } catch (err) {
      console.error(err);
      for (const child of this.children) {
        if (child.output) console.error(`--- ${child.spawnfile}\n${child.output.slice(-3000)}`);
      }
      process.exitCode = 1;
    } finally {
      if (this.browser) await this.browser.close().catch(() => {});
      for (const child of this.children) if (child.exitCode === null) child.kill('SIGKILL');
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

// Runs `action` and waits for the notice it should leave (kind and text).
export async function act(page, action, kind, pattern, seconds = 30) {
  await page.evaluate(() => { document.querySelector('#notice').className = 'notice hidden'; });
  await action();
  await page.waitForSelector('#notice:not(.hidden)', { timeout: seconds * 1000 });
  // A slow action first says that it is working.
  await until('the outcome', async () => !(await page.locator('#notice').getAttribute('class')).includes('info') ||
    kind === 'info', seconds);
  const text = await page.locator('#notice').textContent();
  assert.equal(await page.locator('#notice').getAttribute('class'), `notice ${kind}`, text);
  assert.match(text, pattern);
}

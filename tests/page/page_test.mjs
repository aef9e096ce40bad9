// The page in Debian's headless Chromium, driven by playwright-core, against
// a real `uplinker serve` and the fake Google server: log in, queue videos
// (one with a hostile file name), attach captions in a batch, edit a
// policy, watch an upload move to done, clean storage, and see a 409 and a
// 403 shown as the page promises — with no console error and no CSP
// violation. Screenshots of the main views go to <build>/page-screenshots.
//
//   UPLINKER_BINARY_DIR=build node tests/page/page_test.mjs

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const build = path.resolve(process.env.UPLINKER_BINARY_DIR || 'build');
const shots = path.join(build, 'page-screenshots');
fs.mkdirSync(shots, { recursive: true });
const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'uplinker-page-')));
const home = path.join(dir, 'home');
const children = [];

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

async function until(what, check, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function startFake() {
  const fake = start(path.join(build, 'tools/fake_google'), ['--chunk-delay-ms=700', home], process.env);
  const output = await until('the fake Google server', () => (fake.output.includes('VU_CA_FILE=') ? fake.output : null));
  const env = {};
  for (const line of output.split('\n')) {
    const match = /^export (\w+)=(.*)$/.exec(line.trim());
    if (match) env[match[1]] = match[2];
  }
  return env;
}

async function startServe(port, fakeEnv) {
  const env = {
    PATH: '/usr/bin:/bin', HOME: dir, VU_NOTIFY_MACOS: '0', ...fakeEnv,
    BROWSER: path.join(build, 'tests/fake_browser'),
  };
  const serve = start(path.join(build, 'uplinker'), ['serve', '--port', String(port), '--no-browser'], env);
  await until('the server', async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/`)).ok;
    } catch {
      return false;
    }
  });
  return serve;
}

function stop(child, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.once('exit', (code) => resolve(code));
    child.kill(signal);
  });
}

const console_errors = [];
const allowed_errors = []; // console texts of failures this test provokes on purpose

// Runs `action` and waits for the notice it should leave (kind and text).
async function act(page, action, kind, pattern, seconds = 30) {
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

async function main() {
  const fakeEnv = await startFake();
  const port = await freePort();
  let serve = await startServe(port, fakeEnv);
  const base = `http://127.0.0.1:${port}`;

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (allowed_errors.some((allowed) => text.includes(allowed))) return;
    console_errors.push(text);
  });
  page.on('pageerror', (err) => console_errors.push(`page error: ${err.message}`));
  page.on('dialog', (dialog) => dialog.accept(page.nextPrompt ?? undefined));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });

  await page.goto(`${base}/`);
  await page.waitForSelector('body[data-loaded="true"]');
  assert.equal(await page.locator('#health').textContent() !== '', true);
  await page.screenshot({ path: path.join(shots, 'queue-empty.png') });

  // Accounts: the fake's client file is in place; a login from the page.
  await page.click('[data-tab=accounts]');
  assert.equal(await page.locator('#client-missing').isHidden(), true);
  await page.fill('#login-form [name=account]', 'main');
  await page.click('#login-form button[type=submit]');
  await page.waitForSelector('#login-jobs li[data-state=done]', { timeout: 30000 });
  await page.waitForSelector('#accounts-body tr');
  assert.match(await page.locator('#accounts-body').textContent(), /已授权/);
  await page.screenshot({ path: path.join(shots, 'accounts.png') });

  // Settings: a daily plan for the alias.
  await page.click('[data-tab=settings]');
  page.nextPrompt = 'main';
  await page.click('#add-policy');
  const policy = page.locator('#policies .policy[data-alias=main]');
  await policy.locator('[name=mode]').selectOption('daily');
  await policy.locator('[name=daily_target]').fill('20');
  await policy.locator('[name=rolling_limit]').fill('50');
  await act(page, () => page.click('#config-form button[type=submit]'), 'ok', /设置已保存/);
  const token = await page.locator('meta[name=uplinker-token]').getAttribute('content');
  const config = await (await fetch(`${base}/api/config`, { headers: { 'X-Uplinker-Token': token } })).json();
  assert.equal(config.channels.main.mode, 'daily');
  assert.equal(config.channels.main.daily_target, 20);
  await page.screenshot({ path: path.join(shots, 'settings.png'), fullPage: true });

  // Two videos queued from the page, one with a file name that is HTML.
  const hostile = path.join(dir, '<img src=x onerror=alert(1)>.mp4');
  fs.writeFileSync(hostile, Buffer.alloc(48 * 1024 * 1024, 7));
  const trip = path.join(dir, 'trip.mp4');
  fs.writeFileSync(trip, Buffer.alloc(3 * 1024 * 1024, 9));
  // YouTube refuses "<" and ">" in titles, so the hostile one gets a title;
  // its file name is still shown in the queue.
  for (const [video, title] of [[hostile, 'Hostile name'], [trip, '']]) {
    await page.click('[data-tab=upload]');
    await page.fill('#upload-form [name=path]', video);
    await page.fill('#upload-form [name=title]', title);
    await page.check('#upload-form [name=made_for_kids][value=no]');
    await act(page, () => page.click('#upload-form button[type=submit]'), 'ok', /已加入队列/);
  }
  await page.click('[data-tab=queue]');
  await until('two rows', async () => (await page.locator('#queue-body tr').count()) === 2);
  assert.equal(await page.locator('#queue-body img').count(), 0);
  assert.match(await page.locator('#queue-body').textContent(), /<img src=x onerror=alert\(1\)>/);

  // Batch captions for trip.mp4.
  fs.mkdirSync(path.join(dir, 'subs'));
  fs.writeFileSync(path.join(dir, 'subs/trip.en.srt'), '1\n00:00:01,000 --> 00:00:02,000\nHello\n');
  await page.click('[data-tab=captions]');
  await page.locator('#batch-tasks input').first().waitFor();
  for (const box of await page.locator('#batch-tasks input').all()) await box.check();
  await page.fill('#batch-folder', path.join(dir, 'subs'));
  await page.click('#batch-preview');
  await page.waitForSelector('#batch-rows tr');
  assert.match(await page.locator('#batch-rows').textContent(), /ready/);
  await page.screenshot({ path: path.join(shots, 'captions.png') });
  await act(page, () => page.click('#batch-attach'), 'ok', /已为 1 个任务添加字幕/);

  // A busy queue: another process holds the worker lock during a scan.
  allowed_errors.push('status of 409');
  const holder = start('/usr/bin/flock', ['-x', path.join(home, 'worker.lock'), 'sleep', '20'], process.env);
  await new Promise((r) => setTimeout(r, 300));
  await page.click('[data-tab=inbox]');
  await act(page, () => page.click('#scan-now'), 'busy', /另一个操作正在进行/);
  await stop(holder, 'SIGKILL');

  // Automation on: the supervisor uploads; the progress bar moves on the way.
  await page.click('[data-tab=queue]');
  await page.check('#automation');
  const row = page.locator('#queue-body tr', { hasText: 'Hostile name' });
  const seen = new Set();
  await until('the upload to finish', async () => {
    seen.add(await row.locator('.bar').getAttribute('aria-valuenow'));
    return (await row.locator('.state').textContent()) === '完成';
  }, 90);
  const between = [...seen].filter((v) => v !== null && Number(v) > 0 && Number(v) < 100);
  assert.ok(between.length >= 1, `the progress bar moved: ${[...seen].join(', ')}`);
  await until('both done', async () => (await page.locator('#queue-body .state-done').count()) === 2, 60);
  await page.waitForTimeout(500);  // the bars' last move
  await page.screenshot({ path: path.join(shots, 'queue-done.png') });

  // Storage: a cleanup now.
  await page.click('[data-tab=storage]');
  await page.waitForSelector('#storage-body tr');
  await act(page, () => page.click('#storage-clean'), 'ok', /清理完成/);
  await page.screenshot({ path: path.join(shots, 'storage.png') });
  await page.click('[data-tab=overview]');
  await page.waitForSelector('#usage li');
  await page.screenshot({ path: path.join(shots, 'overview.png') });

  // A restarted server: the page's token is old, and it says so.
  allowed_errors.push('status of 403', 'ERR_CONNECTION_REFUSED');
  assert.equal(await stop(serve), 0);
  serve = await startServe(port, fakeEnv);
  await page.waitForSelector('#expired:not(.hidden)', { timeout: 10000 });
  await page.screenshot({ path: path.join(shots, 'expired.png') });

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(console_errors, []);
  await browser.close();
  assert.equal(await stop(serve), 0);
}

try {
  await main();
  console.log('page test passed; screenshots in', shots);
} catch (err) {
  console.error(err);
  for (const child of children) if (child.output) console.error(`--- ${child.spawnfile}\n${child.output.slice(-3000)}`);
  process.exitCode = 1;
} finally {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}

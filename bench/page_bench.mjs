// The page with 1,000 tasks in the active view, in Debian's headless
// Chromium: time to the first complete render, script time per refresh,
// and the JavaScript heap over 200 refreshes.
//
//   cmake --build --preset default && UPLINKER_BINARY_DIR=build node bench/page_bench.mjs [tasks=1000]
//
// The tasks are queued by `uplinker enqueue` (one process each) for an
// account authorised against the fake Google server; nothing is uploaded.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.resolve('tests/page/package.json'));
const { chromium } = require('playwright-core');

const build = path.resolve(process.env.UPLINKER_BINARY_DIR || 'build');
const count = Number(process.argv[2] || 1000);
const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'uplinker-page-bench-')));
const home = path.join(dir, 'home');
const children = [];

function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  children.push(child);
  return child;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

try {
  const fake = start(path.join(build, 'tools/fake_google'), [home], process.env);
  while (!fake.output.includes('VU_CA_FILE=')) await sleep(50);
  const env = { PATH: '/usr/bin:/bin', HOME: dir, VU_NOTIFY_MACOS: '0', BROWSER: path.join(build, 'tests/fake_browser') };
  for (const line of fake.output.split('\n')) {
    const m = /^export (\w+)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2];
  }
  execFileSync(path.join(build, 'youtube-auth'), ['login'], { env, stdio: 'ignore' });
  const filling = Date.now();
  fs.mkdirSync(path.join(dir, 'videos'));
  for (let i = 0; i < count; i += 1) {
    const file = path.join(dir, 'videos', `video-${String(i).padStart(4, '0')}.mp4`);
    fs.writeFileSync(file, `video ${i}`);
    execFileSync(path.join(build, 'uplinker'), ['enqueue', file, '--made-for-kids', 'no', '--stable-seconds', '0',
      '--title', `第 ${i} 个视频`], { env, stdio: 'ignore' });
  }
  console.log(`queued ${count} tasks in ${((Date.now() - filling) / 1000).toFixed(1)} s`);

  const port = 20000 + Math.floor(Math.random() * 20000);
  start(path.join(build, 'uplinker'), ['serve', '--port', String(port), '--no-browser'], env);
  for (;;) {
    try { if ((await fetch(`http://127.0.0.1:${port}/`)).ok) break; } catch { /* not yet */ }
    await sleep(100);
  }
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run', '--js-flags=--expose-gc'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // The server composes its state once before the page asks, as it has
  // long done when a person opens the page.
  const pageText = await (await fetch(`http://127.0.0.1:${port}/`)).text();
  const token = /name="uplinker-token" content="([^"]+)"/.exec(pageText)[1];
  await fetch(`http://127.0.0.1:${port}/api/state`, { headers: { 'X-Uplinker-Token': token } });
  const begin = Date.now();
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction((n) => document.querySelectorAll('#queue-body tr').length === n, count, { timeout: 60000 });
  const first = Date.now() - begin;
  const firstOwn = await page.evaluate(() => document.body.dataset.refreshMs);
  console.log(`first render of ${count} tasks: ${first} ms from navigation (parse + render ${firstOwn} ms)`);

  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const heap = async () => {
    await page.evaluate(() => window.gc && window.gc());
    return (await metrics()).JSHeapUsedSize;
  };
  // One refresh, as the poll does it, awaited until the page counts it done.
  const refresh = async () => {
    const done = Number(await page.evaluate(() => document.body.dataset.refreshes)) + 1;
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await page.waitForFunction((n) => Number(document.body.dataset.refreshes) >= n, done);
  };
  const heaps = [await heap()];
  const scripts = [];
  const own = [];
  for (let i = 1; i <= 200; i += 1) {
    const before = (await metrics()).ScriptDuration;
    await refresh();
    scripts.push(((await metrics()).ScriptDuration - before) * 1000);
    own.push(Number(await page.evaluate(() => document.body.dataset.refreshMs)));
    if (i % 50 === 0) heaps.push(await heap());
  }
  const summary = (list) => {
    list.sort((a, b) => a - b);
    return `median ${list[100].toFixed(1)} ms, p90 ${list[180].toFixed(1)} ms, max ${list[199].toFixed(1)} ms`;
  };
  console.log(`script time per refresh (Chromium's ScriptDuration): ${summary(scripts)}`);
  console.log(`parse + render per refresh (measured by the page): ${summary(own)}`);
  console.log(`JS heap after GC, every 50 refreshes: ${heaps.map((h) => `${(h / 1048576).toFixed(1)} MiB`).join(', ')}`);
  await browser.close();
} finally {
  for (const child of children) child.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(dir, { recursive: true, force: true });
}

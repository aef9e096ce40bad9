// The page with 1,000 tasks in the active view, in Debian's headless
// Chromium: time to the first complete render, script time per refresh,
// and the JavaScript heap over 400 refreshes (script times from the last 200).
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
// UPLINKER_BENCH_DIR keeps the queued data between runs (queueing 1,000
// tasks one process at a time takes a minute or two).
const keep = process.env.UPLINKER_BENCH_DIR;
if (keep) fs.mkdirSync(keep, { recursive: true });
const dir = fs.realpathSync(keep || fs.mkdtempSync(path.join(os.tmpdir(), 'uplinker-page-bench-')));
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
  const env = { PATH: '/usr/bin:/bin', HOME: dir, VU_NOTIFY_MACOS: '0', VU_NOTIFY_DESKTOP: '0', BROWSER: path.join(build, 'tests/fake_browser') };
  for (const line of fake.output.split('\n')) {
    const m = /^export (\w+)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2];
  }
  const filled = path.join(dir, `queued-${count}`);
  if (!fs.existsSync(filled)) {
    execFileSync(path.join(build, 'youtube-auth'), ['login'], { env, stdio: 'ignore' });
    const filling = Date.now();
    fs.mkdirSync(path.join(dir, 'videos'), { recursive: true });
    for (let i = 0; i < count; i += 1) {
      const file = path.join(dir, 'videos', `video-${String(i).padStart(4, '0')}.mp4`);
      fs.writeFileSync(file, `video ${i}`);
      execFileSync(path.join(build, 'uplinker'), ['enqueue', file, '--made-for-kids', 'no', '--stable-seconds', '0',
        '--title', `第 ${i} 个视频`], { env, stdio: 'ignore' });
    }
    console.log(`queued ${count} tasks in ${((Date.now() - filling) / 1000).toFixed(1)} s`);
    fs.writeFileSync(filled, '');
  }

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
  // The server composes its state once before the page asks, as it has
  // long done when a person opens the page.
  const pageText = await (await fetch(`http://127.0.0.1:${port}/`)).text();
  const token = /name="uplinker-token" content="([^"]+)"/.exec(pageText)[1];
  await fetch(`http://127.0.0.1:${port}/api/state`, { headers: { 'X-Uplinker-Token': token } });

  // Opens the page in a new tab and reports the time to the complete first
  // render, and where it went (the page's own resource timing).
  const open = async (label) => {
    const tab = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const begin = Date.now();
    await tab.goto(`http://127.0.0.1:${port}/`);
    await tab.waitForFunction((n) => document.querySelectorAll('#queue-body [role=row]').length === n, count, { timeout: 60000 });
    const first = Date.now() - begin;
    const own = await tab.evaluate(() => document.body.dataset.refreshMs);
    await tab.waitForFunction(() => document.body.dataset.firstRenderMs);
    const onScreen = await tab.evaluate(() => document.body.dataset.firstRenderMs);
    console.log(`first render of ${count} tasks, ${label}: on screen ${onScreen} ms after navigation began ` +
      `(the page's clock; ${first} ms as the driver saw it), of which the page's own parse + render ${own} ms`);
    const timing = await tab.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const rows = [['document', nav.startTime, nav.responseEnd], ['DOMContentLoaded', 0, nav.domContentLoadedEventEnd]];
      const lines = rows.map(([name, from, to]) => `${name} ${from.toFixed(0)}–${to.toFixed(0)} ms`);
      // Per resource: waiting in the browser before it was sent, the server's
      // answer to its first byte, and the rest of the transfer.
      for (const e of performance.getEntriesByType('resource')) {
        lines.push(`${new URL(e.name).pathname} ${e.startTime.toFixed(0)}–${e.responseEnd.toFixed(0)} ms ` +
          `(queued ${(e.requestStart - e.startTime).toFixed(0)}, answer ${(e.responseStart - e.requestStart).toFixed(0)}, ` +
          `transfer ${(e.responseEnd - e.responseStart).toFixed(0)})`);
      }
      return lines;
    });
    console.log(`  ${timing.join('\n  ')}`);
    return tab;
  };
  // A browser that has just started, then one that is already running (as a
  // person's usually is).
  await (await open('browser just started')).close();
  const page = await open('browser running');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');

  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const heap = async () => {
    await page.evaluate(() => window.gc && window.gc());
    return (await metrics()).JSHeapUsedSize;
  };
  // Fifty refreshes, as the poll does them, driven from inside the page (one
  // evaluation per block: evaluations of the test itself stay in the heap
  // while the inspector is attached, and would read as the page's growth).
  const block = () => page.evaluate(async () => {
    const times = [];
    for (let i = 0; i < 50; i += 1) {
      const done = Number(document.body.dataset.refreshes) + 1;
      document.dispatchEvent(new Event('visibilitychange'));
      while (Number(document.body.dataset.refreshes) < done) await new Promise((r) => setTimeout(r, 2));
      times.push(Number(document.body.dataset.refreshMs));
    }
    return times;
  });
  const heaps = [await heap()];
  const scripts = [];
  let own = [];
  for (let i = 1; i <= 8; i += 1) {
    const before = (await metrics()).ScriptDuration;
    const times = await block();
    scripts.push(((await metrics()).ScriptDuration - before) * 1000 / 50);
    heaps.push(await heap());
    if (i > 4) own = own.concat(times); // the first 200 warm up; the next 200 are measured
  }
  console.log(`script time per refresh (Chromium's ScriptDuration, mean of each block of 50): ${scripts.map((t) => t.toFixed(1)).join(', ')} ms`);
  const summary = (list) => {
    list.sort((a, b) => a - b);
    return `median ${list[100].toFixed(1)} ms, p90 ${list[180].toFixed(1)} ms, max ${list[199].toFixed(1)} ms`;
  };
  console.log(`parse + render per refresh (measured by the page): ${summary(own)}`);
  console.log(`JS heap after GC, every 50 refreshes: ${heaps.map((h) => `${(h / 1048576).toFixed(1)} MiB`).join(', ')}`);
  await browser.close();
} finally {
  for (const child of children) child.kill('SIGTERM');
  await sleep(300);
  if (!keep) fs.rmSync(dir, { recursive: true, force: true });
}

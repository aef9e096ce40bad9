// The page in Debian's headless Chromium, driven by playwright-core, against
// a real `uplinker serve` and the fake Google server: log in, queue videos
// (one with a hostile file name), attach captions in a batch, edit a
// policy, watch an upload move to done, clean storage, and see a 409 and a
// 403 shown as the page promises — with no console error and no CSP
// violation. Screenshots of the main views go to <build>/page-screenshots.
//
//   UPLINKER_BINARY_DIR=build node tests/page/page_test.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { World, act, shots, stop, until } from './harness.mjs';

async function main(world) {
  const { dir, home } = world;
  await world.startFake();
  const serve = await world.startServe();
  const page = await world.openPage();
  assert.match(await page.locator('#version').textContent(), /^v\d+\.\d+\.\d+$/);
  await page.screenshot({ path: path.join(shots, 'queue-empty.png') });

  // Accounts: the fake's client file is in place; a login from the page.
  await page.click('[data-tab=accounts]');
  assert.equal(await page.locator('#client-missing').isHidden(), true);
  await world.login('main');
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
  // An upload rate limit for the night (generous: it must not slow this test).
  await page.fill('#rate-limit', '64');
  await page.fill('#rate-from', '22:00');
  await page.fill('#rate-to', '06:00');
  await act(page, () => page.click('#config-form button[type=submit]'), 'ok', /设置已保存/);
  const config = await world.api('GET', '/api/config');
  assert.equal(config.channels.main.mode, 'daily');
  assert.equal(config.channels.main.daily_target, 20);
  assert.deepEqual(config.upload_rate_limit, { bytes_per_second: 64 * 1048576, from: '22:00', to: '06:00' });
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
  await until('two rows', async () => (await page.locator('#queue-body [role=row]').count()) === 2);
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
  assert.match(await page.locator('#batch-rows').textContent(), /可添加/);
  await page.screenshot({ path: path.join(shots, 'captions.png') });
  await act(page, () => page.click('#batch-attach'), 'ok', /已为 1 个任务添加字幕/);

  // A busy queue: another process holds the worker lock during a scan.
  world.allowedErrors.push('status of 409');
  const holder = world.start('/usr/bin/flock', ['-x', path.join(home, 'worker.lock'), 'sleep', '20'], process.env);
  await new Promise((r) => setTimeout(r, 300));
  await page.click('[data-tab=inbox]');
  await act(page, () => page.click('#scan-now'), 'busy', /另一个操作正在进行/);
  await stop(holder, 'SIGKILL');

  // Automation on: the supervisor uploads; the progress bar moves on the way.
  await page.click('[data-tab=queue]');
  await page.check('#automation');
  const row = page.locator('#queue-body [role=row]', { hasText: 'Hostile name' });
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
  world.allowedErrors.push('status of 403', 'ERR_CONNECTION_REFUSED');
  assert.equal(await stop(serve), 0);
  const restarted = await world.startServe();
  await page.waitForSelector('#expired:not(.hidden)', { timeout: 10000 });
  await page.screenshot({ path: path.join(shots, 'expired.png') });

  await world.assertClean();
  assert.equal(await stop(restarted), 0);
}

await new World('page').run(main);

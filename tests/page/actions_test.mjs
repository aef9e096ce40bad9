// The page's everyday actions in Debian's headless Chromium against a real
// `uplinker serve` (automation off, so nothing uploads): the plan view under
// a one-a-day policy, reordering by keyboard alone, cancel, hide, restore
// and purge, a template applied to a new upload, and an inbox priority.
//
//   UPLINKER_BINARY_DIR=build node tests/page/actions_test.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { World, act, shots, until } from './harness.mjs';

async function titles(page) {
  return page.locator('#queue-body [role=row] .title').allTextContents();
}

async function main(world) {
  const { dir } = world;
  await world.startFake(0);
  await world.startServe();
  const page = await world.openPage();
  await world.login('main');

  // One upload a day in Tokyo, and a watch folder.
  const root = path.join(dir, 'watched');
  fs.mkdirSync(path.join(root, 'inbox'), { recursive: true });
  const config = await world.api('GET', '/api/config');
  config.channels.main = {
    enabled: true, timezone: 'Asia/Tokyo', slots: ['10:00'], rolling_limit: 8, mode: 'daily', daily_target: 1,
  };
  config.watches = [{
    id: 'shows', root, account: 'main', enabled: true, stable_seconds: 30, defaults: { made_for_kids: false },
  }];
  await world.api('PUT', '/api/config', config);
  for (const [index, name] of ['one', 'two', 'three'].entries()) {
    // Different contents: the same content on one channel is one task.
    fs.writeFileSync(path.join(dir, `${name}.mp4`), Buffer.alloc(64 * 1024, index + 1));
    await world.api('POST', '/api/tasks', { path: path.join(dir, `${name}.mp4`), made_for_kids: false, stable_seconds: 0 });
  }

  // The plan: one today, the others on the following local days, in order.
  await page.click('[data-tab=plan]');
  await page.waitForSelector('#plan section[data-account=main] li[data-task]');
  assert.equal(await page.locator('#plan-automation').isVisible(), true);
  const planned = page.locator('#plan li[data-task]');
  assert.equal(await planned.count(), 3);
  const starts = (await planned.evaluateAll((items) => items.map((i) => Number(i.dataset.start))));
  assert.ok(starts[0] < starts[1] && starts[1] < starts[2], starts.join(', '));
  assert.equal(await page.locator('#plan .plan-day h4').count(), 3, JSON.stringify(await world.api('GET', '/api/plan')));
  assert.match(await planned.nth(0).textContent(), /#1 one/);
  assert.match(await page.locator('#plan section').textContent(), /每日 1 个，时区 Asia\/Tokyo/);
  await page.screenshot({ path: path.join(shots, 'plan.png') });

  // Keyboard only: select "three" with Space and move it up twice.
  await page.click('[data-tab=queue]');
  await until('three rows', async () => (await titles(page)).length === 3);
  await page.locator('#queue-body [role=row]', { hasText: 'three' }).locator('input[type=checkbox]').focus();
  await page.keyboard.press('Space');
  await page.locator('#queue-up').focus();
  await act(page, () => page.keyboard.press('Enter'), 'ok', /顺序已更新/);
  await act(page, () => page.keyboard.press('Enter'), 'ok', /顺序已更新/);
  assert.deepEqual((await world.api('GET', '/api/tasks')).map((t) => t.title), ['three', 'one', 'two']);
  await until('the rows in the new order', async () => (await titles(page)).join() === 'three,one,two');
  // The plan follows the queue.
  await page.click('[data-tab=plan]');
  await page.click('#plan-refresh');
  await until('the plan in the new order', async () => /#1 three/.test(await planned.nth(0).textContent()));
  await page.click('[data-tab=queue]');

  // Cancel "two", hide it, find it in the hidden view, restore it, then
  // hide and purge it.
  const two = page.locator('#queue-body [role=row]', { hasText: 'two' });
  await page.locator('#queue-body input[type=checkbox]:checked').uncheck();
  await act(page, () => two.locator('button', { hasText: '取消' }).click(), 'ok', /取消/);
  await until('two cancelled', async () => (await two.locator('.state').textContent()) === '已取消');
  assert.match(await two.locator('.error-text').textContent(), /已按要求取消/);
  await two.locator('input[type=checkbox]').check();
  await act(page, () => page.click('#queue-hide'), 'ok', /已完成/);
  await until('two hidden', async () => (await titles(page)).join() === 'three,one');
  await page.selectOption('#queue-view', 'history');
  await until('the hidden view', async () => (await titles(page)).join() === 'two');
  await two.locator('input[type=checkbox]').check();
  await act(page, () => page.click('#queue-restore'), 'ok', /已完成/);
  await page.selectOption('#queue-view', 'active');
  await until('two restored', async () => (await titles(page)).includes('two'));
  await two.locator('input[type=checkbox]').check();
  await act(page, () => page.click('#queue-hide'), 'ok', /已完成/);
  await page.selectOption('#queue-view', 'history');
  await until('two hidden again', async () => (await titles(page)).join() === 'two');
  await two.locator('input[type=checkbox]').check();
  page.dialogs = [];
  await act(page, () => page.click('#queue-purge'), 'ok', /已完成/);
  assert.match(page.dialogs.join(), /清除所选任务的历史记录/);
  await until('two purged', async () => !(await titles(page)).includes('two'));
  await page.selectOption('#queue-view', 'active');

  // A template made in the settings fills the new-upload form.
  await page.click('[data-tab=settings]');
  await page.click('#add-template');
  const card = page.locator('#templates .template').last();
  await card.locator('[name=id]').fill('weekly');
  await card.locator('[name=name]').fill('每周节目');
  await card.locator('[name=metadata]').fill('{"title": "周报 {filename}", "tags": ["weekly"]}');
  await act(page, () => page.click('#save-templates'), 'ok', /模板已保存/);
  await page.click('[data-tab=upload]');
  await until('the template offered', async () => (await page.locator('#upload-template option').allTextContents()).includes('每周节目'));
  await page.selectOption('#upload-template', 'weekly');
  assert.equal(await page.inputValue('#upload-form [name=tags]'), 'weekly');
  fs.writeFileSync(path.join(dir, 'four.mp4'), Buffer.alloc(64 * 1024, 4));
  await page.fill('#upload-form [name=path]', path.join(dir, 'four.mp4'));
  await page.check('#upload-form [name=made_for_kids][value=no]');
  // Made public at a local wall time of the browser (its zone: the machine's).
  await page.fill('#upload-form [name=publish_at]', '2030-05-01T10:00');
  await act(page, () => page.click('#upload-form button[type=submit]'), 'ok', /已加入队列/);
  const four = (await world.api('GET', '/api/tasks')).find((t) => t.title === '周报 four');
  assert.ok(four, 'the templated title');
  assert.equal(four.publish_at, await page.evaluate(() => new Date('2030-05-01T10:00').toISOString().replace('.000Z', 'Z')));
  await page.click('[data-tab=queue]');
  assert.match(await page.locator('#queue-body [role=row]', { hasText: '周报 four' }).textContent(), /定时公开/);

  // A file waiting in the inbox gets a priority.
  fs.writeFileSync(path.join(root, 'inbox', 'episode.mp4'), Buffer.alloc(1024, 1));
  await page.click('[data-tab=inbox]');
  await act(page, () => page.click('#scan-now'), 'ok', /扫描完成/);
  const entry = page.locator('#inbox tr', { hasText: 'episode.mp4' });
  await entry.waitFor();
  await entry.locator('input[type=number]').fill('7');
  await act(page, () => entry.locator('button').click(), 'ok', /优先级/);
  const inbox = await world.api('GET', '/api/inbox');
  assert.equal(inbox.find((e) => e.name === 'episode.mp4').priority, 7);
  await page.screenshot({ path: path.join(shots, 'inbox.png') });

  await world.assertClean();
}

await new World('actions').run(main);

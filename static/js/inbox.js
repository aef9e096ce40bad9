// Watch folders: what waits in each inbox (and what is held back for want
// of its metadata file), its priority, and a scan on demand.
import { h, fill, $ } from './dom.js';
import * as api from './api.js';
import { attempt } from './notice.js';
import { bytes } from './format.js';

let refresh = () => {};

async function load() {
  const entries = await attempt(() => api.get('/api/inbox'));
  if (!entries) return;
  const groups = new Map();
  for (const entry of entries) {
    if (!groups.has(entry.watch_id)) groups.set(entry.watch_id, []);
    groups.get(entry.watch_id).push(entry);
  }
  const watches = [...groups].map(([id, inbox]) => ({ id, inbox }));
  $('#inbox-empty').classList.toggle('hidden', watches.length > 0);
  fill($('#inbox'), watches.map((w) => h('section', { class: 'card' },
    h('h3', {}, `监控目录 ${w.id}`),
      h('table', {}, h('thead', {}, h('tr', {}, h('th', {}, '文件'), h('th', {}, '大小'), h('th', {}, '状态'), h('th', {}, '优先级'))),
        h('tbody', {}, (w.inbox || []).map((item) => {
          const priority = h('input', { type: 'number', min: 0, max: 1000000, value: item.priority, 'aria-label': `${item.name} 的优先级` });
          return h('tr', {},
            h('td', {}, item.name),
            h('td', {}, bytes(item.size)),
            h('td', {}, item.waiting_metadata ? '等待元数据文件' : '等待稳定后认领'),
            h('td', { class: 'inline' }, priority, h('button', {
              type: 'button', class: 'small',
              onclick: async () => {
                await attempt(() => api.post('/api/inbox/priority', {
                  watch_id: w.id, names: [item.name], priority: Number(priority.value),
                }), '优先级已更新');
                load();
              },
            }, '设置')));
        }))))));
}

export function init(refreshState) {
  refresh = refreshState;
  $('#scan-now').addEventListener('click', async () => {
    await attempt(() => api.post('/api/scan'), '扫描完成');
    load();
    refresh();
  });
}

export const open = load;

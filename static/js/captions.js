// Batch captions: pick tasks, a folder or files of captions, see which file
// goes to which task and why, adjust the selection, attach all at once.
import { h, fill, $ } from './dom.js';
import * as api from './api.js';
import { attempt, show } from './notice.js';

const STATUS_NAMES = {
  ready: '可添加', duplicate: '重复', invalid: '文件无效', ambiguous: '无法确定', blocked: '不能添加', missing: '没有字幕文件',
};

let tasks = [];
let rows = [];

export function update(state) {
  tasks = state.tasks || [];
  const list = $('#batch-tasks');
  const checked = new Set([...list.querySelectorAll('input:checked')].map((i) => i.value));
  fill(list, tasks.filter((t) => !['done', 'cancelled'].includes(t.state)).map((t) => h('label', { class: 'check' },
    h('input', { type: 'checkbox', value: t.id, checked: checked.has(t.id) }), `${t.title || t.filename}（${t.filename}）`)));
}

function renderRows() {
  fill($('#batch-rows'), rows.map((row, index) => h('tr', {},
    h('td', {}, h('input', { type: 'checkbox', checked: row.selected, disabled: !row.path, onchange: (e) => { rows[index].selected = e.target.checked; } })),
    h('td', {}, row.title), h('td', {}, row.account), h('td', {}, row.path || '—'),
    h('td', {}, h('input', { value: row.language, size: 6, onchange: (e) => { rows[index].language = e.target.value.trim(); } })),
    h('td', {}, h('span', { class: `status-${row.status}` }, STATUS_NAMES[row.status] || row.status)), h('td', {}, row.reason))));
}

export function init() {
  $('#batch-pick-folder').addEventListener('click', async () => {
    const result = await attempt(() => api.post('/api/pick', { kind: 'folder' }));
    if (result && result.path) $('#batch-folder').value = result.path;
  });
  $('#batch-preview').addEventListener('click', async () => {
    const ids = [...document.querySelectorAll('#batch-tasks input:checked')].map((i) => i.value);
    if (!ids.length) return show('请先选择任务', 'info');
    const folder = $('#batch-folder').value.trim();
    const paths = $('#batch-paths').value.split('\n').map((p) => p.trim()).filter(Boolean);
    const body = { ids, language: $('#batch-language').value.trim() || 'zh' };
    if (folder) body.folder = folder; else body.paths = paths;
    const preview = await attempt(() => api.post('/api/captions/preview', body));
    if (!preview) return;
    rows = preview.rows;
    renderRows();
    fill($('#batch-unmatched'), preview.unmatched.map((u) => h('li', {}, `${u.path}：${u.reason}`)));
  });
  $('#batch-attach').addEventListener('click', async () => {
    const byTask = new Map();
    for (const row of rows.filter((r) => r.selected && r.path)) {
      if (!byTask.has(row.task_id)) byTask.set(row.task_id, []);
      byTask.get(row.task_id).push({ path: row.path, language: row.language, name: null });
    }
    if (!byTask.size) return show('没有选中的字幕', 'info');
    const items = [...byTask].map(([taskId, captions]) => ({ task_id: taskId, captions }));
    const result = await attempt(() => api.post('/api/captions/batch', { items }));
    if (result) {
      show(`已为 ${result.tasks.length} 个任务添加字幕`, 'ok');
      rows = [];
      renderRows();
    }
  });
}

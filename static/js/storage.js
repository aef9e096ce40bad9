// Storage: what the program keeps on disk, what retention will delete and
// when and why, a cleanup now, and abandoning with an explicit confirmation.
import { h, fill, $ } from './dom.js';
import * as api from './api.js';
import { attempt, show } from './notice.js';
import { bytes, when } from './format.js';

const KINDS = { staging: '暂存副本', temporary: '临时残片', group: '监控目录归档' };

function render(status) {
  const s = status.summary;
  fill($('#storage-summary'),
    h('li', {}, `磁盘：已用 ${bytes(status.disk.used)} / ${bytes(status.disk.total)}，可用 ${bytes(status.disk.free)}`),
    h('li', {}, `程序文件：${bytes(s.total_bytes)}，可回收 ${bytes(s.reclaimable_bytes)}，受保护 ${bytes(s.protected_bytes)}`),
    status.last_cleanup ? h('li', {}, `上次清理：删除 ${status.last_cleanup.deleted} 项，释放 ${bytes(status.last_cleanup.freed_bytes)}`) : null);
  const byKind = {};
  for (const f of status.files) byKind[f.kind] = (byKind[f.kind] || 0) + f.size;
  fill($('#storage-kinds'), Object.entries(byKind).map(([k, v]) => h('li', {}, `${KINDS[k] || k}：${bytes(v)}`)));
  fill($('#storage-body'), status.files.map((f) => h('tr', {},
    h('td', {}, h('input', { type: 'checkbox', value: f.id, 'aria-label': `选择 ${f.name}` })),
    h('td', {}, f.name), h('td', {}, KINDS[f.kind] || f.kind), h('td', {}, bytes(f.size)),
    h('td', {}, f.eligible ? '可清理' : (f.eligible_at ? `将于 ${when(f.eligible_at)} 可清理` : '保留')),
    h('td', {}, f.reason))));
  const settings = status.settings;
  const form = $('#storage-settings').elements;
  form.enabled.checked = settings.enabled;
  form.retention_hours.value = settings.retention_hours;
  form.archive_enabled.checked = settings.archive_enabled;
  form.archive_retention_hours.value = settings.archive_retention_hours;
}

async function load() {
  const status = await attempt(() => api.get('/api/storage'));
  if (status) render(status);
}

const chosen = () => [...document.querySelectorAll('#storage-body input:checked')].map((i) => i.value);

export function init() {
  $('#storage-clean').addEventListener('click', async () => {
    const ids = chosen();
    const result = await attempt(() => api.post('/api/storage/clean', { ids: ids.length ? ids : null }));
    if (result) show(`清理完成：删除 ${result.deleted} 项，释放 ${bytes(result.freed_bytes)}`, 'ok');
    load();
  });
  $('#storage-abandon').addEventListener('click', async () => {
    const ids = chosen();
    if (!ids.length) return show('请先选择要放弃的文件', 'info');
    if (!window.confirm('放弃所选文件：将取消所有使用它们的未完成任务，并永久删除这些本地文件。此操作无法撤销。确定继续？')) return;
    const result = await attempt(() => api.post('/api/storage/abandon', { ids, confirm_abandon: true }));
    if (result) show(result.pending ? result.message : `已放弃：删除 ${result.deleted} 项`, result.pending ? 'info' : 'ok');
    load();
  });
  $('#storage-settings').addEventListener('submit', async (e) => {
    e.preventDefault();
    const f = e.target.elements;
    await attempt(() => api.post('/api/storage/settings', {
      enabled: f.enabled.checked, retention_hours: Number(f.retention_hours.value),
      archive_enabled: f.archive_enabled.checked, archive_retention_hours: Number(f.archive_retention_hours.value),
    }), '保留设置已保存');
    load();
  });
}

export const open = load;

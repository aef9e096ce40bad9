// The queue: one row per task, kept by task id between refreshes (no
// flicker, nothing grows), with progress, rate and time left as the server
// measures them, and the actions a task allows.
import { h, fill } from './dom.js';
import * as api from './api.js';
import { attempt, show } from './notice.js';
import { bytes, rate, duration, when, stateName, errorName } from './format.js';

const rows = new Map(); // task id → { row, cells }
const selected = new Set();
let view = 'active';
let lastTasks = [];
let refresh = () => {};

const STARTED = (t) => t.has_started || ['uploading', 'done'].includes(t.state);
const NOT_STARTED = (t) => !t.has_started && ['queued', 'retry'].includes(t.state);

// Rate and time left are measured by the server, from the times the
// uploading process stored each confirmed offset.
function progressOf(task) {
  const fraction = task.size > 0 ? Math.min(1, task.offset / task.size) : 0;
  return { fraction, speed: task.upload_rate || 0, left: task.seconds_left ?? NaN };
}

function actionsFor(task) {
  const buttons = [];
  const act = (label, handler, title) => h('button', { type: 'button', class: 'small', title, onclick: handler }, label);
  if (['retry', 'failed', 'auth_required', 'permission_denied', 'quota_wait', 'uncertain'].includes(task.state)) {
    buttons.push(act('重试', () => retry(task), '保留已有上传会话继续'));
  }
  if (task.state === 'uncertain') buttons.push(act('关联视频', () => resolve(task), '核验频道与 vu: 标签后关联已存在的视频'));
  if (!['done', 'cancelled'].includes(task.state) && !task.cancel_requested) {
    buttons.push(act('取消', () => cancel([task.id])));
  }
  if (task.video_id) buttons.push(act('处理状态', () => remote(task)));
  return buttons;
}

async function retry(task) {
  let confirmPlaylist = false;
  let confirmCaption = false;
  if (task.playlist_uncertain) {
    confirmPlaylist = window.confirm(
      '播放列表插入未被确认。请先在 YouTube 播放列表中人工核对：确认列表里没有这个视频时才选择“确定”，否则可能重复插入。');
  }
  if (task.error_code === 'caption_uncertain') {
    confirmCaption = window.confirm(
      '字幕上传结果未被确认。请先在 YouTube Studio 核对该视频的字幕：确认没有这条字幕时才选择“确定”，否则可能重复上传。');
  }
  await attempt(() => api.post(`/api/tasks/${task.id}/retry`, {
    confirm_playlist_absent: confirmPlaylist, confirm_caption_absent: confirmCaption,
  }), '已重新排队');
  refresh();
}

async function resolve(task) {
  const id = window.prompt('输入 YouTube 上已存在的视频 ID（将核验频道与 vu: 任务标签）：');
  if (!id) return;
  await attempt(() => api.post(`/api/tasks/${task.id}/resolve`, { video_id: id.trim() }), '已关联视频');
  refresh();
}

async function cancel(ids) {
  const result = await attempt(() => api.post('/api/tasks/cancel', { ids }));
  if (result) show(result.message || (result.pending ? '取消请求已记录，将在当前步骤结束后生效' : '已取消'), 'ok');
  refresh();
}

async function remote(task) {
  const result = await attempt(() => api.get(`/api/tasks/${task.id}/remote`));
  if (result) {
    show(`处理状态：${result.processing || result.status || '未知'}（${result.remote_state || '—'}）`, 'info');
  }
  refresh();
}

function makeRow(task) {
  const check = h('input', {
    type: 'checkbox', 'aria-label': '选择任务',
    onchange: (e) => { if (e.target.checked) selected.add(task.id); else selected.delete(task.id); },
  });
  const cells = {
    check,
    title: h('div', { class: 'title' }),
    file: h('div', { class: 'muted' }),
    state: h('span', { class: 'state' }),
    error: h('div', { class: 'error-text' }),
    bar: h('div', { class: 'bar-fill' }),
    progress: h('div', { class: 'muted' }),
    details: h('div', { class: 'muted' }),
    actions: h('div', { class: 'actions' }),
  };
  const cell = (...children) => h('div', { role: 'cell' }, ...children);
  const row = h('div', { class: 'queue-row', role: 'row', dataset: { id: task.id } },
    cell(check),
    cell(cells.title, cells.file),
    cell(cells.state, cells.error),
    h('div', { role: 'cell', class: 'progress-cell' }, h('div', { class: 'bar', role: 'progressbar' }, cells.bar), cells.progress),
    cell(cells.details),
    cell(cells.actions));
  return { row, cells };
}

function updateRow(entry, task) {
  const { cells, row } = entry;
  cells.title.textContent = task.title || task.filename;
  cells.file.textContent = `${task.filename} · ${task.account}`;
  const stopping = task.cancel_requested && !['cancelled', 'done', 'failed'].includes(task.state);
  cells.state.textContent = stateName(task.state) + (stopping ? '（取消中）' : '');
  cells.state.className = `state state-${task.state}`;
  cells.error.textContent = task.error_code ? errorName(task.error_code) : '';
  const p = progressOf(task);
  cells.bar.style.width = `${(p.fraction * 100).toFixed(1)}%`;
  row.querySelector('.bar').setAttribute('aria-valuenow', String(Math.round(p.fraction * 100)));
  cells.progress.textContent = task.state === 'uploading'
    ? `${bytes(task.offset)} / ${bytes(task.size)} · ${rate(p.speed)} · 剩余 ${duration(p.left)}`
    : `${bytes(task.offset)} / ${bytes(task.size)}`;
  const parts = [`尝试 ${task.attempts} 次`];
  if (task.next_attempt && task.state !== 'done') parts.push(`下次 ${when(task.next_attempt)}`);
  if (task.not_before) parts.push(`不早于 ${when(task.not_before)}`);
  if (task.caption_total) parts.push(`字幕 ${task.caption_uploaded}/${task.caption_total}`);
  if (task.playlist_id) parts.push(`播放列表 ${task.playlist_id}${task.playlist_done ? ' 已加入' : ''}`);
  if (task.playlist_uncertain) parts.push('播放列表待核对');
  if (task.publish_at) parts.push(`定时公开 ${when(Date.parse(task.publish_at) / 1000)}${task.schedule_done ? ' 已设置' : ''}`);
  if (task.video_id) parts.push(`视频 ${task.video_id}`);
  if (task.remote_state && task.remote_state !== 'unknown') parts.push(`处理：${task.remote_state}`);
  cells.details.textContent = parts.join(' · ');
  // Buttons are rebuilt only when the task's choices change, so a button a
  // keyboard user is on keeps its focus across refreshes.
  const choices = [task.state, task.cancel_requested, task.video_id, task.playlist_uncertain, task.error_code].join('|');
  if (entry.choices !== choices) {
    entry.choices = choices;
    fill(cells.actions, actionsFor(task));
  }
  cells.check.checked = selected.has(task.id);
}

export function render(tasks) {
  lastTasks = tasks;
  const body = document.querySelector('#queue-body');
  const seen = new Set();
  // New rows are built off the document and inserted in runs, so a first
  // render of a long queue touches the live table once per run.
  let pending = document.createDocumentFragment();
  let anchorIndex = -1;
  const flush = () => {
    if (!pending.childNodes.length) return;
    body.insertBefore(pending, body.children[anchorIndex] || null);
    pending = document.createDocumentFragment();
  };
  tasks.forEach((task, index) => {
    seen.add(task.id);
    let entry = rows.get(task.id);
    if (!entry) {
      entry = makeRow(task);
      rows.set(task.id, entry);
      updateRow(entry, task);
      if (!pending.childNodes.length) anchorIndex = index;
      pending.append(entry.row);
      return;
    }
    flush();
    updateRow(entry, task);
    if (body.children[index] !== entry.row) body.insertBefore(entry.row, body.children[index] || null);
  });
  flush();
  for (const [id, entry] of rows) {
    if (!seen.has(id)) {
      entry.row.remove();
      rows.delete(id);
      selected.delete(id);
    }
  }
  document.querySelector('#queue-empty').classList.toggle('hidden', tasks.length > 0);
  document.querySelector('#queue-count').textContent = `${tasks.length} 个任务`;
}

async function bulk(action) {
  const ids = [...selected];
  if (!ids.length) return show('请先选择任务', 'info');
  if (action === 'purge' && !window.confirm('清除所选任务的历史记录？已完成的视频不受影响。')) return;
  await attempt(() => api.post('/api/tasks/bulk', { ids, action }), '已完成');
  // The boxes are cleared with the selection, not at the next refresh, so
  // what is shown checked is always what the next action takes.
  selected.clear();
  for (const { cells } of rows.values()) cells.check.checked = false;
  refresh();
}

// Moves the selected not-yet-started tasks to the front, or one place up or
// down among the not-yet-started tasks (keyboard-usable buttons).
async function move(direction) {
  const waiting = lastTasks.filter(NOT_STARTED).map((t) => t.id);
  const chosen = waiting.filter((id) => selected.has(id));
  if (!chosen.length) return show('请选择尚未开始上传的任务', 'info');
  let order;
  if (direction === 'top') {
    await attempt(() => api.post('/api/tasks/priority', { ids: chosen }), '已优先');
    return refresh();
  }
  order = [...waiting];
  const step = direction === 'up' ? -1 : 1;
  const indexes = chosen.map((id) => order.indexOf(id));
  for (const i of step < 0 ? indexes : indexes.reverse()) {
    const j = i + step;
    if (j < 0 || j >= order.length || chosen.includes(order[j])) continue;
    [order[i], order[j]] = [order[j], order[i]];
  }
  const result = await attempt(() => api.post('/api/tasks/order', { ids: order }), '顺序已更新');
  if (result && view === 'active') {
    // The new order is shown at once, and a next move (a key pressed again
    // before the next refresh) starts from it.
    const byId = new Map(lastTasks.map((t) => [t.id, t]));
    const rest = lastTasks.filter((t) => !order.includes(t.id));
    render([...order.map((id) => byId.get(id)).filter(Boolean), ...rest]);
  }
  refresh();
}

export function init(refreshState) {
  refresh = refreshState;
  document.querySelector('#queue-view').addEventListener('change', async (e) => {
    view = e.target.value;
    refresh();
  });
  const bind = (id, f) => document.querySelector(id).addEventListener('click', f);
  bind('#queue-hide', () => bulk('hide'));
  bind('#queue-restore', () => bulk('restore'));
  bind('#queue-purge', () => bulk('purge'));
  bind('#queue-cancel', () => { if (selected.size) cancel([...selected]); else show('请先选择任务', 'info'); });
  bind('#queue-top', () => move('top'));
  bind('#queue-up', () => move('up'));
  bind('#queue-down', () => move('down'));
}

export function currentView() {
  return view;
}

export { STARTED };

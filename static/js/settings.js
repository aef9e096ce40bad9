// Configuration: the automation switch, the upload plan of each account
// alias, the watch folders, history retention, and the metadata templates.
import { h, fill, $ } from './dom.js';
import * as api from './api.js';
import { attempt, show } from './notice.js';
import { pick } from './upload.js';

let refresh = () => {};
let config = null;
let dirty = false;

const field = (label, input) => h('label', { class: 'field' }, h('span', {}, label), input);

function policyCard(alias, p = {}) {
  const counts = Object.entries(p.slot_counts || {}).map(([k, v]) => `${k}=${v}`).join(', ');
  return h('fieldset', { class: 'card policy', dataset: { alias } },
    h('legend', {}, `账号 ${alias}`),
    field('启用', h('input', { type: 'checkbox', name: 'enabled', checked: p.enabled !== false })),
    field('方式', h('select', { name: 'mode' },
      h('option', { value: 'slots', selected: p.mode !== 'daily' }, '固定时间槽'),
      h('option', { value: 'daily', selected: p.mode === 'daily' }, '每日数量'))),
    field('时区（IANA）', h('input', { name: 'timezone', value: p.timezone || Intl.DateTimeFormat().resolvedOptions().timeZone })),
    field('时间槽（HH:MM，逗号分隔）', h('input', { name: 'slots', value: (p.slots || ['10:00', '15:00', '21:00']).join(', ') })),
    field('时间槽容量（如 10:00=2）', h('input', { name: 'slot_counts', value: counts })),
    field('每日目标', h('input', { name: 'daily_target', type: 'number', min: 1, max: 100, value: p.daily_target ?? 3 })),
    field('滚动24小时上限', h('input', { name: 'rolling_limit', type: 'number', min: 1, max: 100, value: p.rolling_limit ?? 8 })),
    field('错过时间槽后仍可开始（分钟）', h('input', { name: 'grace_minutes', type: 'number', min: 1, max: 360, value: p.grace_minutes ?? 45 })),
    h('button', { type: 'button', class: 'small', onclick: (e) => { e.target.closest('fieldset').remove(); dirty = true; } }, '删除此计划'));
}

function watchCard(w = {}) {
  const root = h('input', { name: 'root', value: w.root || '', placeholder: '工作根目录（绝对路径）' });
  return h('fieldset', { class: 'card watch' },
    h('legend', {}, `监控目录 ${w.id || '（新）'}`),
    field('ID', h('input', { name: 'id', value: w.id || '' })),
    field('根目录', h('span', { class: 'inline' }, root,
      h('button', { type: 'button', class: 'small', onclick: () => pick('folder', root) }, '选择…'))),
    field('账号', h('input', { name: 'account', value: w.account || 'main' })),
    field('启用', h('input', { type: 'checkbox', name: 'enabled', checked: w.enabled !== false })),
    field('稳定秒数', h('input', { name: 'stable_seconds', type: 'number', min: 1, max: 3600, value: w.stable_seconds ?? 10 })),
    field('模板 ID（可空）', h('input', { name: 'template_id', value: w.template_id || '' })),
    field('必须有元数据文件', h('input', { type: 'checkbox', name: 'require_metadata', checked: !!w.require_metadata })),
    field('面向儿童（默认）', h('select', { name: 'made_for_kids' },
      h('option', { value: '' }, '由模板或元数据文件决定'),
      h('option', { value: 'no', selected: w.defaults && w.defaults.made_for_kids === false }, '否'),
      h('option', { value: 'yes', selected: w.defaults && w.defaults.made_for_kids === true }, '是'))),
    h('button', { type: 'button', class: 'small', onclick: (e) => { e.target.closest('fieldset').remove(); dirty = true; } }, '删除此目录'));
}

function renderConfig() {
  fill($('#policies'), Object.entries(config.channels || {}).map(([alias, p]) => policyCard(alias, p)));
  fill($('#watches'), (config.watches || []).map((w) => watchCard(w)));
  $('#retention-days').value = config.retention_days ?? 30;
  const limit = config.upload_rate_limit;
  $('#rate-limit').value = limit ? String(limit.bytes_per_second / 1048576) : '';
  $('#rate-limit').dataset.shown = $('#rate-limit').value;
  $('#rate-from').value = limit && limit.from ? limit.from : '';
  $('#rate-to').value = limit && limit.to ? limit.to : '';
  dirty = false;
}

function collect() {
  const out = structuredClone(config);
  out.channels = {};
  for (const card of document.querySelectorAll('#policies .policy')) {
    const e = card.elements;
    const counts = {};
    for (const part of e.slot_counts.value.split(/[,，]/).map((s) => s.trim()).filter(Boolean)) {
      const [slot, n] = part.split('=');
      counts[slot.trim()] = Number(n);
    }
    out.channels[card.dataset.alias] = {
      ...(config.channels && config.channels[card.dataset.alias]),
      enabled: e.enabled.checked, mode: e.mode.value, timezone: e.timezone.value.trim(),
      slots: e.slots.value.split(/[,，]/).map((s) => s.trim()).filter(Boolean), slot_counts: counts,
      daily_target: Number(e.daily_target.value), rolling_limit: Number(e.rolling_limit.value),
      grace_minutes: Number(e.grace_minutes.value),
    };
  }
  out.watches = [...document.querySelectorAll('#watches .watch')].map((card) => {
    const e = card.elements;
    const previous = (config.watches || []).find((w) => w.id === e.id.value.trim()) || {};
    const watch = {
      ...previous, id: e.id.value.trim(), root: e.root.value.trim(), account: e.account.value.trim(),
      enabled: e.enabled.checked, stable_seconds: Number(e.stable_seconds.value),
      require_metadata: e.require_metadata.checked, defaults: { ...(previous.defaults || {}) },
    };
    if (e.template_id.value.trim()) watch.template_id = e.template_id.value.trim(); else delete watch.template_id;
    if (e.made_for_kids.value) watch.defaults.made_for_kids = e.made_for_kids.value === 'yes';
    else delete watch.defaults.made_for_kids;
    return watch;
  });
  out.retention_days = Number($('#retention-days').value);
  // MiB/s on the page, bytes per second in the configuration; none: no key.
  const field = $('#rate-limit');
  const mib = Number(field.value);
  if (mib > 0) {
    // An untouched field sends the stored value back exactly.
    const kept = config.upload_rate_limit && field.value === field.dataset.shown;
    out.upload_rate_limit = {
      bytes_per_second: kept ? config.upload_rate_limit.bytes_per_second : Math.max(1, Math.round(mib * 1048576)),
    };
    if ($('#rate-from').value || $('#rate-to').value) {
      out.upload_rate_limit.from = $('#rate-from').value;
      out.upload_rate_limit.to = $('#rate-to').value;
    }
  } else {
    delete out.upload_rate_limit;
  }
  return out;
}

async function load() {
  const value = await attempt(() => api.get('/api/config'));
  if (value) {
    config = value;
    renderConfig();
  }
}

function renderTemplates(list) {
  fill($('#templates'), list.map((t) => h('fieldset', { class: 'card template' },
    h('legend', {}, `模板 ${t.id}`),
    field('ID', h('input', { name: 'id', value: t.id })),
    field('名称', h('input', { name: 'name', value: t.name || '' })),
    field('元数据（JSON）', h('textarea', { name: 'metadata', rows: 4, value: JSON.stringify(t.metadata || {}, null, 2) })),
    h('button', { type: 'button', class: 'small', onclick: () => removeTemplate(t.id) }, '删除'))));
}

async function loadTemplates() {
  const value = await attempt(() => api.get('/api/templates'));
  if (value) renderTemplates(value.templates || []);
}

async function saveTemplates() {
  const templates = [];
  for (const card of document.querySelectorAll('#templates .template')) {
    let metadata;
    try {
      metadata = JSON.parse(card.elements.metadata.value || '{}');
    } catch {
      return show(`模板 ${card.elements.id.value} 的元数据不是有效的 JSON`, 'error');
    }
    templates.push({ id: card.elements.id.value.trim(), name: card.elements.name.value.trim(), metadata });
  }
  const saved = await attempt(() => api.put('/api/templates', { templates }), '模板已保存');
  if (saved) renderTemplates(saved.templates || []);
  refresh();
}

async function removeTemplate(id) {
  const saved = await attempt(() => api.del(`/api/templates/${encodeURIComponent(id)}`), '模板已删除');
  if (saved) renderTemplates(saved.templates || []);
  refresh();
}

export function update(state) {
  const toggle = $('#automation');
  if (document.activeElement !== toggle) toggle.checked = !!state.automation_enabled;
}

export function init(refreshState) {
  refresh = refreshState;
  $('#automation').addEventListener('change', async (e) => {
    const result = await attempt(() => api.post('/api/automation', { enabled: e.target.checked }));
    if (result) show(result.enabled ? '自动处理已开启：后台会扫描监控目录并按计划上传' : '自动处理已关闭', 'ok');
    refresh();
  });
  $('#config-form').addEventListener('input', () => { dirty = true; });
  $('#add-policy').addEventListener('click', () => {
    const alias = window.prompt('为哪个账号别名设置上传计划？');
    if (alias) $('#policies').append(policyCard(alias.trim()));
  });
  $('#add-watch').addEventListener('click', () => $('#watches').append(watchCard()));
  $('#config-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const saved = await attempt(() => api.put('/api/config', collect()), '设置已保存，排队任务将按新计划重新安排');
    if (saved) {
      config = saved;
      renderConfig();
    }
    refresh();
  });
  $('#config-reload').addEventListener('click', load);
  $('#add-template').addEventListener('click', () => {
    const list = [...document.querySelectorAll('#templates .template')];
    $('#templates').append(h('fieldset', { class: 'card template' },
      h('legend', {}, '新模板'),
      field('ID', h('input', { name: 'id', value: `t${list.length + 1}` })),
      field('名称', h('input', { name: 'name', value: '' })),
      field('元数据（JSON）', h('textarea', { name: 'metadata', rows: 4, value: '{"title": "{filename}"}' }))));
  });
  $('#save-templates').addEventListener('click', saveTemplates);
}

export function open() {
  if (!dirty) load();
  loadTemplates();
}

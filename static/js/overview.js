// At a glance: the supervisor's health, quota estimate, pauses, today's
// pace per channel and the newest events.
import { h, fill, $ } from './dom.js';
import { when } from './format.js';

export function update(state) {
  const w = state.worker;
  $('#health').textContent = w.error ? `后台出错：${w.error}` : (w.busy ? '后台处理中' : (w.last_tick ? `后台空闲（上次 ${when(w.last_tick)}）` : '后台待命'));
  $('#health').className = w.error ? 'pill bad' : 'pill';
  $('#version').textContent = `v${state.version}`;
  const usage = state.usage || {};
  fill($('#usage'),
    (usage.buckets || []).map((b) => h('li', {},
      `${b.label || b.id}：本周期估计已用 ${b.used} 单位，参考上限 ${b.reference_limit}，剩余约 ${b.remaining_estimate}`)),
    usage.resets_at ? h('li', { class: 'muted' }, `下次重置：${usage.resets_at}（本机估计，仅供参考）`) : null,
    (usage.warnings || []).map((w) => h('li', { class: 'warning' }, w)));
  fill($('#pauses'), (state.pauses || []).length ? state.pauses.map((p) => h('li', {},
    `${p.channel_id === '*' ? '所有频道' : p.channel_id} 暂停至 ${when(p.until)}（${p.reason}）`)) : [h('li', { class: 'muted' }, '没有暂停')]);
  fill($('#stats'), (state.stats || []).map((s) => h('li', {},
    `${s.account}：今日完成 ${s.today_completed ?? '—'}，24小时内开始 ${s.rolling_started ?? '—'}/${s.rolling_limit ?? '—'}` +
    `（${s.mode === 'daily' ? `每日 ${s.daily_target}` : '时间槽'}，${s.timezone || ''}）`)));
  const events = state.events || [];
  if (!events.length) fill($('#events'), h('li', { class: 'muted' }, '还没有事件'));
  else fill($('#events'), events.map((e) => h('li', {},
    h('span', { class: 'muted' }, when(e.created_at)), ' ', h('strong', {}, e.kind), ' ',
    e.task_id ? h('span', { class: 'muted' }, e.task_id.slice(0, 8)) : '', ' ', e.detail || '')));
}

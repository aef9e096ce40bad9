// The plan: per channel, when each waiting task will start under the
// channel's policy, grouped by local day in the policy's own time zone, so
// "video 7 goes out on Thursday at 15:00" reads straight off the page. The
// server computes the forecast from the scheduler's rules without writing.
import { h, fill, $ } from './dom.js';
import * as api from './api.js';
import { attempt } from './notice.js';
import { stateName, when } from './format.js';

const HELD = {
  disabled: '此账号的计划已停用：新的上传不会开始（已开始的上传会继续）。',
  auth_required: '频道有任务需要重新授权：新的上传会等到授权完成。',
  policy_invalid: '此账号的计划不符合规则，新的上传会一直等待，请在“设置”中修改：',
};

const formats = new Map();
function formatIn(zone) {
  const key = zone || '';
  if (!formats.has(key)) {
    const make = (timeZone) => {
      const options = { hour12: false, ...(timeZone ? { timeZone } : {}) };
      return {
        zone: timeZone,
        day: new Intl.DateTimeFormat('zh-CN', { ...options, year: 'numeric', month: 'long', day: 'numeric', weekday: 'long' }),
        time: new Intl.DateTimeFormat('zh-CN', { ...options, hour: '2-digit', minute: '2-digit' }),
      };
    };
    let format;
    try {
      format = make(zone);
    } catch {
      // A zone this browser does not know: the times are shown in its own.
      format = make(undefined);
    }
    formats.set(key, format);
  }
  return formats.get(key);
}

function channelHeader(c, now) {
  const facts = [];
  if (c.mode === 'daily') facts.push(`每日 ${c.daily_target} 个`);
  else if (c.mode === 'slots') facts.push('按时间槽');
  else facts.push('没有上传计划：随到随传');
  if (c.timezone) {
    facts.push(formatIn(c.timezone).zone ? `时区 ${c.timezone}` : `时区 ${c.timezone}（本浏览器不认识，以下为本机时间）`);
  }
  if (c.rolling_limit) facts.push(`24小时内已开始 ${c.rolling_started}/${c.rolling_limit}`);
  return [
    h('h3', {}, `${c.account}（${c.channel_id}）`),
    h('p', { class: 'muted' }, facts.join('，')),
    c.paused_until && c.paused_until > now
      ? h('p', { class: 'warning' }, `频道暂停至 ${when(c.paused_until)}（${c.pause_reason || '暂停'}）`) : null,
    c.held ? h('p', { class: 'warning' }, HELD[c.held] || c.held, c.message || '') : null,
  ];
}

function timeline(c, horizon) {
  const fmt = formatIn(c.timezone);
  const days = [];
  let current = null;
  const later = [];
  c.tasks.forEach((task, index) => {
    const label = h('span', {}, h('span', { class: 'muted' }, `#${index + 1} `), task.title || task.id.slice(0, 8),
      task.resumes ? h('span', { class: 'pill' }, '继续上传') : null,
      task.state !== 'queued' ? h('span', { class: 'muted' }, ` ${stateName(task.state)}`) : null);
    if (task.start_at === null || task.start_at === undefined) {
      later.push(h('li', { dataset: { task: task.id } }, label));
      return;
    }
    const date = new Date(task.start_at * 1000);
    const day = fmt.day.format(date);
    if (!current || current.day !== day) {
      current = { day, items: [] };
      days.push(current);
    }
    current.items.push(h('li', { dataset: { task: task.id, start: String(task.start_at) } },
      h('time', { datetime: date.toISOString(), class: 'plan-time' }, fmt.time.format(date)), ' ', label));
  });
  return [
    days.map((d) => h('div', { class: 'plan-day' }, h('h4', {}, d.day), h('ol', { class: 'plan-list' }, d.items))),
    later.length ? h('div', { class: 'plan-day' },
      h('h4', {}, c.held ? '等待处理后才会开始' : `${when(horizon)} 之后`),
      h('ol', { class: 'plan-list' }, later)) : null,
  ];
}

let loadedAt = 0;

export async function open() {
  loadedAt = Date.now();
  const plan = await attempt(() => api.get('/api/plan'));
  if (!plan) return;
  $('#plan-automation').classList.toggle('hidden', plan.automation_enabled);
  $('#plan-empty').classList.toggle('hidden', plan.channels.length > 0);
  fill($('#plan'), plan.channels.map((c) => h('section', { class: 'card', dataset: { account: c.account } },
    channelHeader(c, plan.now), timeline(c, plan.horizon))));
}

// Called with each state refresh: the shown plan is recomputed now and
// then while its tab is open (the forecast reads the whole queue).
export function update() {
  if (!$('#tab-plan').hidden && Date.now() - loadedAt > 15000) open();
}

export function init() {
  $('#plan-refresh').addEventListener('click', open);
}

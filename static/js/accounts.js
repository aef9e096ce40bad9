// Accounts: who is authorised for which channel, the browser login and its
// progress, a live check, logout, and the OAuth client file.
import { h, fill, $ } from './dom.js';
import * as api from './api.js';
import { attempt, show } from './notice.js';

let refresh = () => {};

const JOB_STATES = { waiting: '等待浏览器完成授权…', done: '授权完成', failed: '授权失败' };

export function update(state) {
  $('#client-missing').classList.toggle('hidden', state.client_configured);
  $('#accounts-empty').classList.toggle('hidden', state.accounts.length > 0);
  fill($('#accounts-body'), state.accounts.map((a) => h('tr', {},
    h('td', {}, a.account),
    h('td', {}, a.error ? `记录无法读取（${a.error}）` : `${a.channel_title || ''} ${a.channel_id ? `(${a.channel_id})` : ''}`),
    h('td', {}, a.authorized ? '已授权' : '未授权'),
    h('td', { class: 'actions' },
      h('button', { type: 'button', class: 'small', onclick: () => login(a.account) }, '重新授权'),
      h('button', { type: 'button', class: 'small', onclick: () => check(a.account) }, '检查'),
      h('button', { type: 'button', class: 'small', onclick: () => logout(a.account) }, '退出')))));
  const jobs = Object.entries(state.auth_jobs || {}).reverse();
  fill($('#login-jobs'), jobs.map(([id, job]) => h('li', { dataset: { job: id, state: job.state } },
    `${job.account}：${JOB_STATES[job.state] || job.state}`,
    job.state === 'done' && job.result ? `（${job.result.channel_title || ''} ${job.result.channel_id || ''}）` : '',
    job.state === 'failed' ? `（${job.error}）` : '')));
}

async function login(account, channelId) {
  const job = await attempt(() => api.post('/api/accounts/login', { account, channel_id: channelId || null }));
  if (job) show('已在浏览器打开 Google 授权页面，请在那里完成授权', 'info');
  refresh();
}

async function check(account) {
  const result = await attempt(() => api.post('/api/accounts/check', { account }));
  if (result) show(`${result.account}：频道 ${result.channel_title}（${result.channel_id}）授权有效`, 'ok');
}

async function logout(account) {
  if (!window.confirm(`退出账号 ${account}？本机凭据将被删除，频道绑定保留。`)) return;
  await attempt(() => api.post('/api/accounts/logout', { account }), '已退出');
  refresh();
}

export function init(refreshState) {
  refresh = refreshState;
  $('#login-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const f = e.target.elements;
    login(f.account.value.trim(), f.channel_id.value.trim());
  });
  $('#client-file').addEventListener('change', async (e) => {
    const file = e.target.files[0];
    if (!file) return;
    let body;
    try {
      body = JSON.parse(await file.text());
    } catch {
      show('所选文件不是有效的 JSON', 'error');
      return;
    }
    await attempt(() => api.post('/api/client-secret', body), 'OAuth 客户端已保存');
    e.target.value = '';
    refresh();
  });
}

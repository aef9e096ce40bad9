// A new upload: the video path (typed or picked), its metadata, captions,
// an optional start time in the browser's zone, and the required
// made-for-kids declaration; a template fills fields in.
import { h, fill, $ } from './dom.js';
import * as api from './api.js';
import { attempt, show } from './notice.js';

let templates = [];
let accounts = [];

function captionRow(values = {}) {
  return h('div', { class: 'caption-row' },
    h('input', { name: 'cap_path', placeholder: '字幕文件绝对路径（.srt / .vtt）', value: values.path || '' }),
    h('input', { name: 'cap_language', placeholder: '语言，如 zh、en', size: 6, value: values.language || '' }),
    h('input', { name: 'cap_name', placeholder: '名称（可空）', size: 10, value: values.name || '' }),
    h('button', { type: 'button', class: 'small', onclick: (e) => e.target.closest('.caption-row').remove() }, '移除'));
}

export async function pick(kind, input) {
  const result = await attempt(() => api.post('/api/pick', { kind }));
  if (!result) return;
  if (kind === 'files') return result.paths;
  if (result.path) input.value = result.path;
  return result.path;
}

export function update(state) {
  templates = state.templates || [];
  accounts = state.accounts || [];
  const select = $('#upload-template');
  const current = select.value;
  fill(select, h('option', { value: '' }, '（不使用模板）'),
    templates.map((t) => h('option', { value: t.id }, t.name || t.id)));
  select.value = templates.some((t) => t.id === current) ? current : '';
  const list = $('#upload-accounts');
  fill(list, accounts.filter((a) => a.authorized).map((a) => h('option', { value: a.account })));
}

function applyTemplate() {
  const form = $('#upload-form');
  const template = templates.find((t) => t.id === $('#upload-template').value);
  if (!template) return;
  const meta = template.metadata || {};
  for (const key of ['title', 'description', 'category_id', 'playlist_id', 'default_language', 'default_audio_language', 'thumbnail']) {
    if (typeof meta[key] === 'string' && form.elements[key]) form.elements[key].value = meta[key];
  }
  if (Array.isArray(meta.tags)) form.elements.tags.value = meta.tags.join(', ');
  if (typeof meta.made_for_kids === 'boolean') form.elements.made_for_kids.value = meta.made_for_kids ? 'yes' : 'no';
  if (typeof meta.contains_synthetic_media === 'boolean') form.elements.contains_synthetic_media.checked = meta.contains_synthetic_media;
}

async function submit(event) {
  event.preventDefault();
  const form = event.target;
  const f = form.elements;
  if (!f.made_for_kids.value) return show('必须明确声明是否面向儿童', 'error');
  const filename = (f.path.value.split('/').pop() || '').replace(/\.[^.]*$/, '');
  const body = {
    path: f.path.value.trim(),
    account: f.account.value.trim() || 'main',
    title: f.title.value.trim() ? f.title.value.replaceAll('{filename}', filename) : null,
    description: f.description.value.replaceAll('{filename}', filename),
    tags: f.tags.value.split(/[,，]/).map((t) => t.trim()).filter(Boolean),
    category_id: f.category_id.value.trim() || '1',
    default_language: f.default_language.value.trim() || 'zh',
    default_audio_language: f.default_audio_language.value.trim() || 'zh',
    thumbnail: f.thumbnail.value.trim() || null,
    playlist_id: f.playlist_id.value.trim() || null,
    // The local wall time the person chose, sent as an instant with its zone.
    publish_at: f.publish_at.value ? new Date(f.publish_at.value).toISOString() : null,
    made_for_kids: f.made_for_kids.value === 'yes',
    contains_synthetic_media: f.contains_synthetic_media.checked,
    captions: [...form.querySelectorAll('.caption-row')].map((row) => ({
      path: row.querySelector('[name=cap_path]').value.trim(),
      language: row.querySelector('[name=cap_language]').value.trim(),
      name: row.querySelector('[name=cap_name]').value.trim() || null,
    })).filter((c) => c.path),
    stable_seconds: 5,
    not_before: f.not_before.value ? new Date(f.not_before.value).getTime() / 1000 : 0,
  };
  const button = form.querySelector('button[type=submit]');
  button.disabled = true;
  show('正在确认文件不再变化并加入队列…', 'info');
  const task = await attempt(() => api.post('/api/tasks', body));
  button.disabled = false;
  if (task) {
    show(`已加入队列：${task.id}`, 'ok');
    form.reset();
    fill($('#upload-captions'));
  }
}

export function init() {
  $('#upload-form').addEventListener('submit', submit);
  $('#upload-template').addEventListener('change', applyTemplate);
  $('#upload-pick').addEventListener('click', () => pick('file', $('#upload-form').elements.path));
  $('#upload-add-caption').addEventListener('click', () => $('#upload-captions').append(captionRow()));
  $('#upload-pick-captions').addEventListener('click', async () => {
    const paths = await pick('files');
    for (const path of paths || []) $('#upload-captions').append(captionRow({ path }));
  });
}

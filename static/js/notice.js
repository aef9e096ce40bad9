// Messages to the user: errors of their actions, the "busy" hint, and the
// banner that asks for a reload when the server was restarted.
import { h, fill, $ } from './dom.js';

let hideTimer = null;

export function show(text, kind = 'info') {
  const box = $('#notice');
  fill(box, h('span', {}, text), h('button', { class: 'link', type: 'button', onclick: () => box.classList.add('hidden') }, '关闭'));
  box.className = `notice ${kind}`;
  clearTimeout(hideTimer);
  if (kind !== 'error') hideTimer = setTimeout(() => box.classList.add('hidden'), 6000);
}

export function error(err) {
  if (err && err.status === 409) {
    show('另一个操作正在进行（可能是后台上传或命令行），请稍后重试。', 'busy');
  } else if (err && err.status === 403) {
    // The reload banner says it.
  } else {
    show(err && err.message ? err.message : String(err), 'error');
  }
}

export function expired() {
  $('#expired').classList.remove('hidden');
}

// Runs an action of the user; failures are shown, never thrown further.
export async function attempt(action, done) {
  try {
    const result = await action();
    if (done) show(done, 'ok');
    return result;
  } catch (err) {
    error(err);
    return undefined;
  }
}

// The page's calls to its own server: the token on every request, and the
// answers the frame defines — 400 carries a message for the user, 403 means
// this page belongs to an earlier run of the server, 409 means another
// operation holds the queue and the call can be tried again later.

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const token = document.querySelector('meta[name="uplinker-token"]').content;
// Milliseconds the last answer took to parse (the page reports its own cost).
export let lastParseMs = 0;
const listeners = { expired: [], busy: [] };

export function on(event, callback) {
  listeners[event].push(callback);
}

function messageOf(status, body) {
  if (body && typeof body.message === 'string') return body.message;
  if (status === 422 && body && Array.isArray(body.detail)) {
    return body.detail.map((d) => `${(d.loc || []).slice(1).join('.') || '请求'}：${d.msg}`).join('；');
  }
  if (status === 404) return '找不到该操作';
  return `请求失败（${status}）`;
}

function request(method, path, body) {
  const init = { method, headers: { 'X-Uplinker-Token': token }, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  } else if (method !== 'GET') {
    init.body = '';
  }
  return fetch(path, init);
}

// The first state, asked for by first_state.js before the modules loaded;
// the first request for it takes that answer instead of asking again.
let early = window.uplinkerFirstState ? { path: '/api/state', response: window.uplinkerFirstState } : null;
delete window.uplinkerFirstState;

export async function call(method, path, body) {
  let response;
  try {
    if (early && method === 'GET' && path === early.path) {
      const pending = early.response;
      early = null;
      response = await pending;
    } else {
      response = await request(method, path, body);
    }
  } catch {
    throw new ApiError(0, 'network', '无法连接本机服务，请确认 uplinker 仍在运行');
  }
  const text = await response.text();
  let data = null;
  const parsing = performance.now();
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  lastParseMs = performance.now() - parsing;
  if (response.ok) return data;
  if (response.status === 403) listeners.expired.forEach((f) => f());
  if (response.status === 409) listeners.busy.forEach((f) => f());
  throw new ApiError(response.status, data && data.error, messageOf(response.status, data));
}

export const get = (path) => call('GET', path);
export const post = (path, body) => call('POST', path, body === undefined ? undefined : body);
export const put = (path, body) => call('PUT', path, body);
export const del = (path) => call('DELETE', path);

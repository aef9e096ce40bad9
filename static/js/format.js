// Numbers and times as a person reads them, in Chinese and in the browser's
// own time zone.

const dateTime = new Intl.DateTimeFormat('zh-CN', {
  month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
});
const weekday = new Intl.DateTimeFormat('zh-CN', { weekday: 'short' });

export function bytes(n) {
  if (n === null || n === undefined || Number.isNaN(n)) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = Number(n);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
}

export function rate(bytesPerSecond) {
  return bytesPerSecond > 0 ? `${bytes(bytesPerSecond)}/s` : '—';
}

export function duration(seconds) {
  if (!(seconds >= 0) || !Number.isFinite(seconds)) return '—';
  const s = Math.round(seconds);
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

// Seconds since the epoch → local date and time ("—" for 0 or none).
export function when(epochSeconds) {
  if (!epochSeconds) return '—';
  const date = new Date(epochSeconds * 1000);
  return `${weekday.format(date)} ${dateTime.format(date)}`;
}

export const STATE_NAMES = {
  queued: '排队中', uploading: '上传中', retry: '等待重试', quota_wait: '等待配额', auth_required: '需要重新授权',
  permission_denied: '权限不足', failed: '失败', uncertain: '待核对', cancelled: '已取消', done: '完成',
};

export function stateName(state) {
  return STATE_NAMES[state] || state;
}

// What a task's error code means, for the person reading the queue.
export const ERROR_NAMES = {
  auth_required: '授权已失效，请在“账号”中重新授权',
  permission_denied: '没有权限（频道或 API 拒绝了请求）',
  channel_mismatch: '授权的频道与任务的频道不一致',
  uncertain: '结果未被确认，请到 YouTube 核对后重试或关联视频',
  caption_uncertain: '字幕上传结果未被确认，请到 YouTube Studio 核对',
  quota_wait: '配额用尽，等待重置',
  temporary_failure: '暂时失败（网络或服务），会自动重试',
  invalid_input: '任务的输入无效',
  user_cancelled: '已按要求取消',
  user_abandoned: '已放弃',
  recovery_error: '恢复时出错',
  internal_error: '内部错误',
  local_error: '本机错误',
};

export function errorName(code) {
  return ERROR_NAMES[code] ? `${ERROR_NAMES[code]}（${code}）` : code;
}

// The page: tabs over one polled state. The state is fetched every two
// seconds (paused while the tab is hidden); each view updates its own nodes
// in place.
import { $ } from './dom.js';
import * as api from './api.js';
import { error, expired } from './notice.js';
import * as queue from './queue.js';
import * as upload from './upload.js';
import * as accounts from './accounts.js';
import * as settings from './settings.js';
import * as inbox from './inbox.js';
import * as storage from './storage.js';
import * as captions from './captions.js';
import * as overview from './overview.js';
import * as plan from './plan.js';

const OPEN = { settings: settings.open, inbox: inbox.open, storage: storage.open, plan: plan.open };
let timer = null;
let inFlight = false;
let stopped = false;
let refreshes = 0;

async function refresh() {
  if (inFlight || stopped) return;
  inFlight = true;
  try {
    const state = await api.get('/api/state');
    const rendering = performance.now();
    const parseMs = api.lastParseMs;
    let tasks = state.tasks;
    if (queue.currentView() !== 'active') tasks = await api.get(`/api/tasks?view=${queue.currentView()}`);
    queue.render(tasks);
    upload.update(state);
    accounts.update(state);
    settings.update(state);
    captions.update(state);
    overview.update(state);
    plan.update();
    document.body.dataset.loaded = 'true';
    // How many refreshes completed: lets a test or a benchmark wait for one.
    refreshes += 1;
    document.body.dataset.refreshes = String(refreshes);
    document.body.dataset.refreshMs = (parseMs + performance.now() - rendering).toFixed(1);
    // When the first full view was on screen, in ms since navigation began
    // (after the frame that lays it out).
    if (refreshes === 1) {
      requestAnimationFrame(() => setTimeout(() => {
        document.body.dataset.firstRenderMs = performance.now().toFixed(0);
      }));
    }
  } catch (err) {
    if (err.status !== 409) error(err);
  } finally {
    inFlight = false;
  }
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(async () => {
    if (!document.hidden) await refresh();
    schedule();
  }, 2000);
}

function showTab(name) {
  for (const tab of document.querySelectorAll('[role=tab]')) {
    const active = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(active));
    tab.tabIndex = active ? 0 : -1;
  }
  for (const panel of document.querySelectorAll('[role=tabpanel]')) panel.hidden = panel.id !== `tab-${name}`;
  if (OPEN[name]) OPEN[name]();
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
}

function initTabs() {
  const tabs = [...document.querySelectorAll('[role=tab]')];
  tabs.forEach((tab, index) => {
    tab.addEventListener('click', () => showTab(tab.dataset.tab));
    tab.addEventListener('keydown', (e) => {
      const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
      if (!step) return;
      const next = tabs[(index + step + tabs.length) % tabs.length];
      next.focus();
      showTab(next.dataset.tab);
    });
  });
  const initial = location.hash.slice(1);
  showTab(tabs.some((t) => t.dataset.tab === initial) ? initial : 'queue');
}

api.on('expired', () => {
  stopped = true;
  expired();
});
$('#reload').addEventListener('click', () => location.reload());
queue.init(refresh);
upload.init();
accounts.init(refresh);
settings.init(refresh);
inbox.init(refresh);
storage.init();
captions.init();
plan.init();
initTabs();
refresh();
schedule();
document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(); });

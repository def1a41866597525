// The page's start: the token from the address's fragment (kept in memory only, and taken
// out of the address bar at once), the views, and the events that keep them live.

import { S } from './strings.js';
import { el, byId } from './dom.js';
import { api, setToken, onTokenRefused } from './api.js';
import { openEvents } from './events.js';
import { Inventory } from './inventory.js';
import { ModuleView } from './module_view.js';
import { Plans } from './plans.js';
import { Journals } from './journals.js';
import { Doctor } from './doctor.js';

const VIEWS = ['inventory', 'plans', 'journals', 'doctor'];

function takeToken() {
  const match = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
  // Gone from the address bar and from the history entry, whether or not it was there.
  if (window.location.hash) history.replaceState(null, '', window.location.pathname + window.location.search);
  let token = null;
  try {
    token = match ? decodeURIComponent(match[1]) : null;
  } catch {
    return null;
  }
  // Sent as a header: printable ASCII only (a token file may hold any such text).
  return token && /^[\x21-\x7e]{1,1024}$/.test(token) ? token : null;
}

function fillStrings() {
  document.title = S.title;
  for (const node of document.querySelectorAll('[data-s]')) node.textContent = S[node.dataset.s];
  for (const node of document.querySelectorAll('[data-s-label]')) node.setAttribute('aria-label', S[node.dataset.sLabel]);
  for (const node of document.querySelectorAll('[data-s-title]')) node.title = S[node.dataset.sTitle];
  const head = byId('journals-head');
  for (const key of ['name', 'time', 'modules', 'actions']) head.append(el('th', { scope: 'col', text: S.journalCols[key] }));
}

function notice(message) {
  const box = byId('notice');
  box.textContent = message;
  box.hidden = false;
}

class App {
  constructor() {
    this.nav = byId('views');
    this.tabs = new Map();
    for (const view of VIEWS) {
      const button = el('button', { type: 'button', id: `tab-${view}`, 'aria-controls': `view-${view}`, text: S.views[view] });
      button.addEventListener('click', () => this.show(view));
      this.tabs.set(view, button);
      this.nav.append(button);
    }
    this.journals = new Journals();
    this.inventory = new Inventory({
      onOpen: (row) => this.openModule(row),
      onPlan: (text) => {
        this.plans.start(text);
        this.show('plans');
      },
    });
    this.module = new ModuleView({
      onRecord: (record) => this.inventory.rememberRecord(record),
      journalsOf: (mac) => this.journals.holding(mac),
    });
    this.plans = new Plans({ onJournal: () => this.journals.refresh() });
    this.doctor = new Doctor();
    byId('module-back').addEventListener('click', () => this.show('inventory'));
  }

  show(view, focus = true) {
    for (const name of [...VIEWS, 'module']) byId(`view-${name}`).hidden = name !== view;
    for (const [name, tab] of this.tabs) {
      if (name === view) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    if (view === 'journals') this.journals.refresh();
    if (view === 'doctor' && !this.doctorRan) {
      this.doctorRan = true;
      this.doctor.run();
    }
    if (focus) byId(`${view === 'module' ? 'module' : view}-heading`).focus({ preventScroll: false });
  }

  openModule(row) {
    this.show('module');
    this.module.open(row);
  }

  event(type, data) {
    if (type === 'scan-started') this.inventory.scanStarted(data);
    else if (type === 'module') this.inventory.moduleArrived(data && data.row ? data.row : data);
    else if (type === 'scan-done') this.inventory.scanDone(data);
    else if (type === 'job') this.plans.job(data && data.row ? { ...data.row, plan: data.plan } : data);
    else if (type === 'plan-done') this.plans.planDone(data);
    else if (type === 'reset') this.inventory.reload();
  }

  async start() {
    this.show('inventory', false);
    byId('connection').textContent = S.eventsConnecting;
    byId('scan-progress').textContent = S.loadingModules;
    await this.inventory.reload();
    this.events = openEvents((type, data) => this.event(type, data), (state) => {
      const line = byId('connection');
      line.dataset.state = state;
      line.textContent = state === 'open' ? S.eventsLive : state === 'lost' ? S.eventsLost : '';
      // Read again once the stream is open: a scan that ended between the first read and
      // the stream's start sent its scan-done to nobody; after a reconnect, what the
      // history could not replay.
      if (state === 'open') this.inventory.reload();
      if (state === 'refused') this.onRefused();
    });
  }
}

function main() {
  fillStrings();
  // Headings take focus when a view opens, for keyboard and screen reader users.
  for (const heading of document.querySelectorAll('h2')) heading.tabIndex = -1;
  const token = takeToken();
  if (!token) {
    notice(S.noToken);
    document.body.dataset.state = 'no-token';
    // The address with the token pasted into this tab changes only the fragment.
    window.addEventListener('hashchange', () => {
      if (!/token=/.test(window.location.hash)) return;
      byId('notice').hidden = true;
      start(takeToken());
    }, { once: true });
    return;
  }
  start(token);
}

function start(token) {
  if (!token) {
    notice(S.noToken);
    return;
  }
  setToken(token);
  document.body.dataset.state = 'ready';
  const app = new App();
  app.onRefused = () => {
    if (document.body.dataset.state === 'refused') return;
    document.body.dataset.state = 'refused';
    setToken(null);
    notice(S.tokenRefused);
    for (const view of document.querySelectorAll('.view')) view.hidden = true;
    if (app.events) app.events.stop();
  };
  onTokenRefused(() => app.onRefused());
  app.start().catch(() => notice(S.serverGone));
}

main();

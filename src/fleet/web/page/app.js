// The page's start: the token, the views with an address each, and the events that keep
// them live.
//
// The token comes in the address's fragment and goes at once: out of the address bar and
// out of the history entry (replaced, never pushed). It is kept in this tab's
// sessionStorage, so that F5 and Back/Forward keep the view without the token in any
// address: sessionStorage belongs to this tab and this origin alone, ends with the tab,
// and, unlike a cookie, is never sent by the browser on its own (no request of another
// site can carry it). A refused token is forgotten there.
//
// Each view has a fragment (#inventory, #plans, #commission, #journals, #doctor) and each module one of
// its own (#module/<MAC>); a view shown is a history entry, so Back and Forward walk them.

import { S } from './strings.js';
import { el, byId } from './dom.js';
import { setToken, onTokenRefused, onServerReach } from './api.js';
import { openEvents } from './events.js';
import { Inventory } from './inventory.js';
import { ModuleView } from './module_view.js';
import { Plans } from './plans.js';
import { Journals } from './journals.js';
import { Commission } from './commission.js';
import { Doctor } from './doctor.js';
import { setNameLookup } from './values.js';

const VIEWS = ['inventory', 'plans', 'commission', 'journals', 'doctor'];
const TOKEN_KEY = 'e2r-fleet-token';

function tokenOfFragment() {
  const match = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
  if (!match) return undefined;
  // Gone from the address bar and this history entry at once, the view's part kept.
  const rest = window.location.hash.slice(1).split('&').filter((p) => p && !p.startsWith('token='));
  history.replaceState(null, '', `${window.location.pathname}${window.location.search}#${rest.join('&') || 'inventory'}`);
  let token = null;
  try {
    token = decodeURIComponent(match[1]);
  } catch {
    return null;
  }
  // Sent as a header: printable ASCII only (a token file may hold any such text).
  return token && /^[\x21-\x7e]{1,1024}$/.test(token) ? token : null;
}

function storedToken() {
  try {
    return sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null; // storage refused: the token lives in memory only, F5 asks for it again
  }
}

function keepToken(token) {
  try {
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // As above.
  }
}

// The view and module an address names; anything else is the inventory.
function routeOf(hash) {
  const part = hash.replace(/^#/, '').split('&').find((p) => p && !p.startsWith('token=')) || '';
  const module = /^module\/([0-9A-Fa-f:]{17})$/.exec(part);
  if (module) return { view: 'module', mac: module[1].toLowerCase() };
  return { view: VIEWS.includes(part) ? part : 'inventory' };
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
  box.textContent = message || '';
  box.hidden = !message;
}

class App {
  constructor() {
    this.nav = byId('views');
    this.tabs = new Map();
    this.busy = null; // the plan the server applies: { plan, done, total }
    for (const view of VIEWS) {
      const button = el('button', { type: 'button', id: `tab-${view}`, 'aria-controls': `view-${view}`, text: S.views[view] });
      button.addEventListener('click', () => this.go(view));
      this.tabs.set(view, button);
      this.nav.append(button);
    }
    this.journals = new Journals({ nameOf: (mac) => this.inventory.nameOf(mac) });
    this.inventory = new Inventory({
      onOpen: (row) => this.go(`module/${row.mac}`),
      onPlan: (text) => {
        this.plans.start(text);
        this.go('plans');
      },
      onCommission: (ip, rows) => this.commissionAt(ip, rows),
    });
    this.commission = new Commission({ onJournal: () => this.journals.refresh() });
    setNameLookup((mac) => this.inventory.nameOf(mac));
    this.module = new ModuleView({
      onRecord: (record) => this.inventory.rememberRecord(record),
      journalsOf: (mac) => this.journals.holding(mac),
      busy: () => this.busy,
      onCommission: (ip) => this.commissionAt(ip, this.inventory.sharing(ip)),
    });
    this.plans = new Plans({
      onJournal: () => this.journals.refresh(),
      onBusy: (busy) => this.setBusy(busy),
      onCommission: (text) => {
        this.commission.startWithPlan(text);
        this.go('commission');
      },
    });
    this.doctor = new Doctor();
    byId('module-back').addEventListener('click', () => this.go('inventory'));
    // An old status line goes as the next action of its view starts.
    for (const view of document.querySelectorAll('.view')) {
      view.addEventListener('click', (event) => {
        if (event.target.closest('button')) this.clearStatusLines(view);
      }, true);
    }
    window.addEventListener('hashchange', () => this.addressChanged());
    this.state = 'waiting';
  }

  // The units at one shared address, in the commissioning view.
  commissionAt(ip, rows) {
    this.commission.start(ip, rows);
    this.go('commission');
  }

  clearStatusLines(view) {
    for (const line of view.querySelectorAll('.status.line')) {
      line.textContent = '';
      delete line.dataset.kind;
    }
  }

  // A view chosen in the page: a new history entry, then shown from the address.
  go(fragment) {
    this.focusNext = true;
    if (window.location.hash === `#${fragment}`) this.route();
    else window.location.hash = fragment;
  }

  addressChanged() {
    const token = tokenOfFragment();
    if (token !== undefined) {
      // The address with the token pasted into this tab: a new start, no reload.
      if (!token) {
        this.refuse(S.noToken, 'no-token');
        return;
      }
      this.begin(token);
      return;
    }
    if (this.state === 'ready') this.route();
  }

  route() {
    if (this.state !== 'ready') return;
    const { view, mac } = routeOf(window.location.hash);
    const focus = Boolean(this.focusNext);
    this.focusNext = false;
    this.show(view, focus);
    if (view === 'module' && (this.module.mac !== mac || !this.module.shown)) {
      const row = this.inventory.rowsOf(mac)[0] || { mac };
      this.module.open(row);
    }
  }

  show(view, focus = true) {
    for (const name of [...VIEWS, 'module']) byId(`view-${name}`).hidden = name !== view;
    for (const [name, tab] of this.tabs) {
      if (name === view) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    if (view !== 'module') this.module.shown = false;
    if (view === 'journals') this.journals.refresh();
    if (view === 'doctor' && !this.doctorRan) {
      this.doctorRan = true;
      this.doctor.run();
    }
    if (focus) byId(`${view}-heading`).focus({ preventScroll: false });
  }

  setBusy(busy) {
    this.busy = busy;
    this.module.busyChanged();
  }

  event(type, data) {
    if (type === 'scan-started') this.inventory.scanStarted(data);
    else if (type === 'module') this.inventory.moduleArrived(data && data.row ? data.row : data);
    else if (type === 'scan-done') this.inventory.scanDone(data);
    else if (type === 'job') {
      if (data && data.plan !== null && data.plan !== undefined) {
        const done = this.busy && this.busy.plan === String(data.plan) ? this.busy.done + 1 : 1;
        this.setBusy({ ...(this.busy || {}), plan: String(data.plan), done });
      }
      this.plans.job(data && data.row ? { ...data.row, plan: data.plan } : data);
    } else if (type === 'plan-stopping') this.plans.stopping(data);
    else if (type === 'plan-done') {
      this.setBusy(null);
      this.plans.planDone(data);
    } else if (type === 'commission-step') this.commission.step(data);
    else if (type === 'commission-done') this.commission.finish(data);
    else if (type === 'reset') this.inventory.reload();
  }

  // The modules read; the plan the server applies, as the list says it.
  async reload() {
    const document = await this.inventory.reload();
    if (document && 'applying' in document) {
      const applying = document.applying;
      this.setBusy(applying ? { plan: String(applying.plan), done: applying.done, total: applying.total } : null);
    }
    return document;
  }

  connection(state) {
    const line = byId('connection');
    line.dataset.state = state;
    line.textContent = state === 'open' ? S.eventsLive : state === 'connecting' ? S.eventsConnecting : S.eventsLost;
    if (state === 'open' || state === 'gone') this.serverReach(state === 'open');
  }

  // The server answers (again) or not; only a page that has its token says so.
  serverReach(answers) {
    const gone = byId('server-gone');
    if (!answers) {
      gone.hidden = this.state !== 'ready';
      return;
    }
    if (gone.hidden) return;
    gone.hidden = true;
    // Back: what said it was gone goes, and the views read again what they show.
    for (const line of document.querySelectorAll('.status.line')) {
      if (line.textContent.includes(S.serverGone)) line.textContent = '';
    }
    if (!byId('view-journals').hidden) this.journals.refresh();
  }

  begin(token) {
    setToken(token);
    keepToken(token);
    notice('');
    this.state = 'ready';
    document.body.dataset.state = 'ready';
    if (this.events) this.events.stop();
    this.route();
    this.connection('connecting');
    byId('scan-progress').textContent = S.loadingModules;
    this.reload().then(() => {
      // A module's address opened before the rows were there: now with its name.
      if (routeOf(window.location.hash).view === 'module' && !this.module.record) this.route();
    });
    this.events = openEvents((type, data) => this.event(type, data), (state) => {
      this.connection(state);
      // Read again once the stream is open: a scan that ended between the first read and
      // the stream's start sent its scan-done to nobody; after a reconnect, what the
      // history could not replay.
      if (state === 'open') this.reload();
      if (state === 'refused') this.refuse(S.tokenRefused, 'refused');
    });
  }

  refuse(message, state) {
    if (this.state === state) return;
    this.state = state;
    document.body.dataset.state = state;
    setToken(null);
    keepToken(null);
    notice(message);
    byId('server-gone').hidden = true;
    byId('connection').textContent = '';
    for (const view of document.querySelectorAll('.view')) view.hidden = true;
    if (this.events) this.events.stop();
    this.events = null;
  }
}

function main() {
  fillStrings();
  // Headings take focus when a view opens, for keyboard and screen reader users.
  for (const heading of document.querySelectorAll('h2')) heading.tabIndex = -1;
  const app = new App();
  onTokenRefused(() => app.refuse(S.tokenRefused, 'refused'));
  onServerReach((answers) => app.serverReach(answers));
  const fromAddress = tokenOfFragment();
  const token = fromAddress === undefined ? storedToken() : fromAddress;
  if (!token) {
    app.refuse(S.noToken, 'no-token');
    return;
  }
  app.begin(token);
}

main();

// The inventory: every module the scans found, live from the events, sorted, filtered and
// counted. Rows are kept as elements keyed by module and address and drawn at most once
// a frame, so a burst of 1,000 "module" events costs a few redraws, not a thousand.

import { S } from './strings.js';
import { el, byId, say, saveFile, utcStamp } from './dom.js';
import { api, ApiError } from './api.js';
import {
  ipNumber, fieldOf, remoteText, dhcpText, baudText, modeText, problemBadge, exactName, csvLine, timeText,
} from './values.js';

const textCompare = new Intl.Collator('en', { numeric: true, sensitivity: 'base' }).compare;

// The columns after the selection box: what each shows and how it sorts.
const COLUMNS = [
  { key: 'name', show: (r) => r.shownName ?? r.name ?? '' },
  { key: 'ip', show: (r) => r.ip || '', order: (r) => ipNumber(r.ip) },
  { key: 'mac', show: (r) => r.mac || '' },
  { key: 'interface', show: (r) => r.interface || '' },
  { key: 'source', show: (r) => r.source || '' },
  { key: 'mode', show: (r, rec) => modeText(fieldOf(r, rec, 'mode')) },
  { key: 'port', show: (r, rec) => String(fieldOf(r, rec, 'port') ?? ''), order: (r, rec) => fieldOf(r, rec, 'port') ?? -1 },
  { key: 'remote', show: (r, rec) => remoteText(fieldOf(r, rec, 'remote_ip'), fieldOf(r, rec, 'remote_port')),
    order: (r, rec) => ipNumber(fieldOf(r, rec, 'remote_ip')) * 65536 + (fieldOf(r, rec, 'remote_port') ?? 0) },
  { key: 'baud', show: (r, rec) => baudText(fieldOf(r, rec, 'baud'), fieldOf(r, rec, 'baud_index')),
    order: (r, rec) => fieldOf(r, rec, 'baud') ?? -1 },
  { key: 'dhcp', show: (r, rec) => dhcpText(fieldOf(r, rec, 'dhcp')) },
  { key: 'problems', show: (r) => (r.problems || []).map((p) => S.problems[p] || p).join(', '),
    order: (r) => (r.problems || []).length },
];

// A record belongs to the row of its MAC at the address it carries: one MAC seen at two
// addresses has two records.
const recordKey = (item) => `${item.mac}|${item.ip}`;
const rowKey = (row) => `${row.mac}|${row.ip}|${row.interface || ''}`;

export class Inventory {
  constructor({ onOpen, onPlan, onCommission }) {
    this.onOpen = onOpen;
    this.onPlan = onPlan;
    this.onCommission = onCommission;
    this.entries = new Map(); // key -> { row, tr, text }
    this.records = new Map(); // "mac|ip" -> whole record, from the module view or "read every record"
    // Names stored since the last scan began, by MAC: the server's rows are those of its scan.
    this.renamed = new Map();
    this.serverRanges = [];
    this.selected = new Set();
    this.sort = { key: 'ip', ascending: true };
    this.filter = '';
    this.scan = { running: false, startedAt: null, interfaces: [], ranges: [], scannedAt: null };
    // Scan events taken so far: a read of /modules that one overtook is older than the
    // table, and is dropped (the events keep the table; the scan's end reads it again).
    this.scanEvents = 0;
    this.drawn = [];
    this.frame = 0;
    this.ticker = 0;
    this.build();
  }

  build() {
    this.table = byId('inventory-table');
    this.body = byId('inventory-rows');
    this.status = byId('inventory-status');
    this.progress = byId('scan-progress');
    this.counts = byId('inventory-counts');
    this.empty = byId('inventory-empty');
    const headRow = byId('inventory-head');
    this.selectAll = el('input', { type: 'checkbox', id: 'select-all', 'aria-label': S.selectAll });
    this.selectAll.addEventListener('change', () => this.selectShown(this.selectAll.checked));
    headRow.append(el('th', { scope: 'col', class: 'col-select' }, this.selectAll));
    this.headers = new Map();
    for (const column of COLUMNS) {
      const label = S.columns[column.key];
      const button = el('button', { type: 'button', class: 'sort', 'data-sort': column.key, title: S.sortBy(label) }, label,
        el('span', { class: 'sort-mark', 'aria-hidden': 'true' }));
      button.addEventListener('click', () => this.sortBy(column.key));
      const th = el('th', { scope: 'col', class: `col-${column.key}`, 'aria-sort': 'none' }, button);
      this.headers.set(column.key, th);
      headRow.append(th);
    }
    byId('inventory-filter').addEventListener('input', (event) => {
      this.filter = event.target.value.trim().toLowerCase();
      this.schedule();
    });
    byId('sweep-ranges').addEventListener('input', (event) => {
      event.target.dataset.typed = 'true';
    });
    byId('rescan-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.rescan();
    });
    byId('export-selection').addEventListener('click', () => this.exportSelection(true));
    byId('plan-from-selection').addEventListener('click', () => this.exportSelection(false));
    byId('read-records').addEventListener('click', () => this.readRecords());
    // Selection boxes and name buttons: one listener for the whole table body.
    this.body.addEventListener('change', (event) => {
      const box = event.target.closest('input[data-key]');
      if (!box) return;
      if (box.checked) this.selected.add(box.dataset.key);
      else this.selected.delete(box.dataset.key);
      this.drawCounts();
    });
    this.body.addEventListener('click', (event) => {
      const open = event.target.closest('button[data-open]');
      if (open) {
        const entry = this.entries.get(open.dataset.open);
        if (entry) this.onOpen(entry.row);
      }
      const commission = event.target.closest('button[data-commission]');
      if (commission) this.onCommission(commission.dataset.commission, this.sharing(commission.dataset.commission));
    });
    this.markSort();
  }

  // -- data in

  load(document) {
    if (Array.isArray(document.ranges)) this.showServerRanges(document.ranges);
    this.scan.running = Boolean(document.scanning);
    this.scan.scannedAt = document.scanned_at || null;
    if (Array.isArray(document.interfaces)) this.scan.interfaces = document.interfaces;
    if (Array.isArray(document.ranges)) this.scan.ranges = document.ranges;
    const keep = new Map();
    for (const given of document.modules || []) {
      const row = this.named(given);
      const key = rowKey(row);
      const old = this.entries.get(key);
      keep.set(key, old && same(old.row, row) ? old : { row, tr: null, text: null });
    }
    this.entries = keep;
    for (const key of [...this.selected]) if (!keep.has(key)) this.selected.delete(key);
    if (this.scan.running && !this.scan.startedAt) this.scan.startedAt = performance.now();
    this.tick();
    this.schedule();
  }

  scanStarted(data) {
    this.scanEvents += 1;
    this.scan.running = true;
    this.scan.startedAt = performance.now();
    if (data && Array.isArray(data.interfaces)) this.scan.interfaces = data.interfaces;
    if (data && Array.isArray(data.ranges)) this.scan.ranges = data.ranges;
    this.entries.clear();
    this.selected.clear();
    this.renamed.clear();
    this.tick();
    this.schedule();
  }

  moduleArrived(given) {
    this.scanEvents += 1;
    if (!given || !given.mac) return;
    const row = this.named(given);
    const key = rowKey(row);
    const old = this.entries.get(key);
    // The benchmark's marks: the last row's event, and below the table drawn after it.
    performance.clearMarks('e2r-module-event');
    performance.mark('e2r-module-event');
    if (old && same(old.row, row)) return;
    this.entries.set(key, { row, tr: null, text: null });
    this.schedule();
  }

  async scanDone() {
    this.scanEvents += 1;
    this.scan.running = false;
    this.tick();
    await this.reload();
  }

  // The modules' list read again; resolves to the server's document, or null.
  async reload(again = true) {
    try {
      const before = this.scanEvents;
      const document = await api.modules();
      if (this.scanEvents === before) this.load(document);
      // Overtaken after a scan's end (its last rows): once more, for the scan's time.
      else if (again && !this.scan.running) return await this.reload(false);
      return document;
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) return null;
      say(this.status, error.message, 'error');
      return null;
    }
  }

  // The server's own ranges, in the field until one is typed, and named beside it.
  showServerRanges(ranges) {
    this.serverRanges = ranges;
    const field = byId('sweep-ranges');
    if (!field.dataset.typed && document.activeElement !== field) field.value = ranges.join(' ');
    byId('sweep-ranges-server').textContent = ranges.length ? `(${S.rangesOfServer(ranges)})` : '';
  }

  // A row with the name stored since its scan.
  named(row) {
    const name = this.renamed.get(row.mac);
    return name === undefined || name === row.name ? row : { ...row, shownName: name };
  }

  nameOf(mac) {
    const name = this.renamed.get(mac);
    if (name !== undefined) return name;
    const row = this.rowsOf(mac)[0];
    return row ? row.name || '' : '';
  }

  rememberRecord(record) {
    if (!record || !record.mac) return;
    this.records.set(recordKey(record), record);
    if (typeof record.name === 'string') this.renamed.set(record.mac, record.name);
    for (const entry of this.entries.values()) {
      if (entry.row.mac !== record.mac) continue;
      entry.row = this.named(entry.row);
      forget(entry);
    }
    this.schedule();
  }

  async rescan() {
    // The server sweeps its own ranges on every scan: only the others are asked.
    const ranges = byId('sweep-ranges').value.split(/[\s,]+/).filter(Boolean)
      .filter((range) => !this.serverRanges.includes(range));
    const request = ranges.length ? { ranges } : {};
    say(this.status, S.working);
    try {
      await api.scan(request);
      this.scan.ranges = [...this.serverRanges, ...ranges];
      say(this.status, '');
    } catch (error) {
      const field = error.body && error.body.field;
      // No answer at all is no refusal.
      say(this.status, error.status === 0 ? error.message : `${S.scanRefused}: ${error.message}`, 'error');
      if (field === 'ranges') byId('sweep-ranges').setAttribute('aria-invalid', 'true');
      return;
    }
    byId('sweep-ranges').removeAttribute('aria-invalid');
  }

  async readRecords() {
    say(this.status, S.readingRecords);
    try {
      const { blob } = await api.backup();
      const records = JSON.parse(await blob.text());
      for (const record of Array.isArray(records) ? records : []) this.records.set(recordKey(record), record);
      for (const entry of this.entries.values()) forget(entry);
      this.schedule();
      say(this.status, S.recordsRead(Array.isArray(records) ? records.length : 0));
    } catch (error) {
      say(this.status, error.message, 'error');
    }
  }

  // -- selection and plans

  selectShown(on) {
    for (const key of this.drawn) {
      if (on) this.selected.add(key);
      else this.selected.delete(key);
      const tr = this.entries.get(key).tr;
      if (tr) tr.querySelector('input[data-key]').checked = on;
    }
    this.drawCounts();
  }

  selectionPlan() {
    // The record's own keys, as the README and every JSON document spell them.
    const fields = ['name', 'mode', 'dhcp', 'ip', 'mask', 'gateway', 'remote_ip', 'port', 'remote_port', 'baud'];
    let text = csvLine(['mac', ...fields]);
    const seen = new Set();
    for (const key of this.drawn.filter((k) => this.selected.has(k))) {
      const row = this.entries.get(key).row;
      if (seen.has(row.mac)) continue; // one entry per MAC: a plan is keyed by it
      seen.add(row.mac);
      // Only values read from the module's whole record are written; the rest stay
      // empty, which leaves them as they are.
      const record = this.records.get(recordKey(row));
      const cells = fields.map((field) => {
        // A name stored since the scan is not in the scan's bytes: left as the module has it.
        if (field === 'name') return row.shownName !== undefined ? '' : exactName(row);
        if (!record) return field === 'ip' && !(row.problems || []).length ? row.ip : '';
        const value = record[field];
        if (field === 'dhcp') return value === undefined ? '' : typeof value === 'string' ? value : value ? 'on' : 'off';
        if (field === 'mode' && typeof value === 'number') return '';
        return value ?? '';
      });
      text += csvLine([row.mac, ...cells]);
    }
    return { text, count: seen.size };
  }

  exportSelection(download) {
    const plan = this.selectionPlan();
    if (!plan.count) {
      say(this.status, S.noSelection, 'error');
      return;
    }
    if (download) saveFile(`e2r-fleet-plan-${utcStamp()}.csv`, plan.text, 'text/csv');
    this.onPlan(plan.text);
  }

  // -- drawing

  sortBy(key) {
    this.sort = { key, ascending: this.sort.key === key ? !this.sort.ascending : true };
    this.markSort();
    this.schedule();
  }

  markSort() {
    for (const [key, th] of this.headers) {
      th.setAttribute('aria-sort', key === this.sort.key ? (this.sort.ascending ? 'ascending' : 'descending') : 'none');
    }
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => this.draw());
  }

  // While a scan runs the progress line's seconds go on even without events.
  tick() {
    if (this.scan.running && !this.ticker) {
      this.ticker = setInterval(() => this.drawProgress(), 100);
    } else if (!this.scan.running && this.ticker) {
      clearInterval(this.ticker);
      this.ticker = 0;
    }
    this.drawProgress();
  }

  entryText(entry) {
    if (entry.text === null) {
      const record = this.records.get(recordKey(entry.row));
      entry.cells = COLUMNS.map((c) => c.show(entry.row, record));
      entry.text = [...entry.cells, ...(entry.row.problems || []), entry.row.from || ''].join('\u0001').toLowerCase();
    }
    return entry.text;
  }

  ordered() {
    const column = COLUMNS.find((c) => c.key === this.sort.key);
    const sign = this.sort.ascending ? 1 : -1;
    const list = [];
    for (const [key, entry] of this.entries) {
      const text = this.entryText(entry);
      if (this.filter && !text.includes(this.filter)) continue;
      const record = this.records.get(recordKey(entry.row));
      list.push({ key, entry, order: column.order ? column.order(entry.row, record) : entry.cells[COLUMNS.indexOf(column)] });
    }
    list.sort((a, b) => {
      const byColumn = typeof a.order === 'number' ? a.order - b.order : textCompare(a.order, b.order);
      if (byColumn) return sign * byColumn;
      return ipNumber(a.entry.row.ip) - ipNumber(b.entry.row.ip) || textCompare(a.entry.row.mac, b.entry.row.mac);
    });
    // The rows of one duplicate address stay together, where the first of them sorts.
    const groups = new Map();
    for (const item of list) {
      if (!(item.entry.row.problems || []).includes('duplicate-ip')) continue;
      const ip = item.entry.row.ip;
      if (!groups.has(ip)) groups.set(ip, []);
      groups.get(ip).push(item);
    }
    const out = [];
    const placed = new Set();
    for (const item of list) {
      const group = (item.entry.row.problems || []).includes('duplicate-ip') ? groups.get(item.entry.row.ip) : null;
      if (!group) {
        out.push({ ...item, group: null });
      } else if (!placed.has(item.entry.row.ip)) {
        placed.add(item.entry.row.ip);
        group.forEach((member, index) => out.push({ ...member, group: { index, size: group.length } }));
      }
    }
    return out;
  }

  draw() {
    this.frame = 0;
    const list = this.ordered();
    const trs = list.map((item) => this.rowElement(item));
    const keys = list.map((item) => item.key);
    if (keys.length !== this.drawn.length || keys.some((k, i) => k !== this.drawn[i]) ||
        trs.some((tr, i) => tr !== this.body.children[i])) {
      this.body.replaceChildren(...trs);
    }
    this.drawn = keys;
    this.empty.hidden = list.length > 0;
    this.empty.textContent = this.entries.size ? S.noMatch : S.noModules;
    this.drawCounts();
    this.drawProgress();
    // The next frame's callback runs once the browser has painted this one. At most one
    // mark a frame; the benchmark clears them.
    requestAnimationFrame(() => performance.mark('e2r-painted'));
  }

  rowElement({ key, entry, group }) {
    const groupClass = group ? `group group-${group.index === 0 ? 'first' : 'member'}` : '';
    if (entry.tr && entry.groupClass === groupClass) return entry.tr;
    const row = entry.row;
    this.entryText(entry);
    const tr = el('tr', { 'data-key': key, 'data-mac': row.mac, 'data-ip': row.ip, class: groupClass || null });
    const box = el('input', { type: 'checkbox', 'data-key': key, 'aria-label': S.selectRow(row.name, row.ip) });
    box.checked = this.selected.has(key);
    tr.append(el('td', { class: 'col-select' }, box));
    COLUMNS.forEach((column, index) => {
      const td = el('td', { class: `col-${column.key}` });
      if (column.key === 'name') {
        const name = entry.cells[index];
        td.append(el('button', { type: 'button', class: 'link', 'data-open': key, title: S.openModule(name, row.ip),
          text: name || S.unnamed }));
      } else if (column.key === 'problems') {
        for (const problem of row.problems || []) td.append(problemBadge(problem, row), ' ');
        if (group && group.index === 0) {
          td.append(el('span', { class: 'group-note', text: S.groupOf(row.ip, group.size) }), ' ',
            el('button', { type: 'button', class: 'commission', 'data-commission': row.ip, text: S.commissionThese }));
        }
      } else {
        td.textContent = entry.cells[index];
      }
      tr.append(td);
    });
    entry.tr = tr;
    entry.groupClass = groupClass;
    return tr;
  }

  // The modules the last scan found at `ip` along with others (duplicate-ip), one per MAC.
  sharing(ip) {
    const rows = new Map();
    for (const { row } of this.entries.values()) {
      if (row.ip === ip && (row.problems || []).includes('duplicate-ip') && !rows.has(row.mac)) rows.set(row.mac, row);
    }
    return [...rows.values()];
  }

  drawCounts() {
    const macs = new Set();
    const interfaces = new Set();
    const troubled = new Set();
    for (const { row } of this.entries.values()) {
      macs.add(row.mac);
      if (row.interface) interfaces.add(row.interface);
      if ((row.problems || []).length) troubled.add(row.mac);
    }
    let text = S.counts(macs.size, interfaces.size, this.scan.ranges.length, troubled.size);
    if (this.drawn.length !== this.entries.size) text += `; ${S.shown(this.drawn.length, this.entries.size)}`;
    if (this.selected.size) text += `; ${S.selected(this.selected.size)}`;
    this.counts.textContent = text;
    this.selectAll.checked = this.drawn.length > 0 && this.drawn.every((k) => this.selected.has(k));
  }

  drawProgress() {
    const modules = new Set([...this.entries.values()].map((e) => e.row.mac)).size;
    if (this.scan.running) {
      const seconds = this.scan.startedAt ? (performance.now() - this.scan.startedAt) / 1000 : 0;
      const names = this.scan.interfaces.length ? this.scan.interfaces
        : [...new Set([...this.entries.values()].map((e) => e.row.interface).filter(Boolean))].sort();
      this.progress.textContent = S.scanning(names, modules, seconds);
      this.progress.dataset.state = 'scanning';
    } else {
      this.progress.textContent = this.scan.scannedAt
        ? S.scannedAt(timeText(this.scan.scannedAt), modules) : S.neverScanned;
      this.progress.dataset.state = 'done';
    }
  }

  rowsOf(mac) {
    return [...this.entries.values()].map((e) => e.row).filter((row) => row.mac === mac);
  }
}

// A row drawn again from scratch at the next frame (its record changed).
function forget(entry) {
  entry.tr = null;
  entry.text = null;
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Commissioning: new units that answer at one shared address (their factory address) each
// given an address and a name of its own. The units come from the inventory's group, the
// table is typed, pasted from a spreadsheet (tab or comma separated) or read from a plan
// file; the server runs commission's one pipeline: a dry run with its clash check first,
// then the run with each unit's steps as events, its journal, and the roll-back (a
// commissioning of that journal, dry run first).

import { S } from './strings.js';
import { el, byId, clear, say } from './dom.js';
import { api } from './api.js';
import { resultsTable, resultCounts, rowsOf, csvLine } from './values.js';

const MAC = /^([0-9a-f]{2}[:-]){5}[0-9a-f]{2}$/i;
const macOf = (text) => text.trim().toLowerCase().replace(/-/g, ':');

// One line of a spreadsheet's text: tab separated when it has a tab, else comma or
// semicolon separated with CSV's quotes.
function cellsOf(line) {
  if (line.includes('\t')) return line.split('\t').map((c) => c.trim());
  const separator = line.includes(';') && !line.includes(',') ? ';' : ',';
  const cells = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        cell += '"';
        i += 1;
      } else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === separator) {
      cells.push(cell.trim());
      cell = '';
    } else cell += c;
  }
  cells.push(cell.trim());
  return cells;
}

// The units a text gives: { mac, ip, name } each, from a JSON plan (an array of entries)
// or from lines with a header naming mac, ip and name, else in that order.
export function unitsOfText(text) {
  const trimmed = text.trim();
  if (!trimmed) return [];
  if (/^[[{]/.test(trimmed)) {
    const parsed = JSON.parse(trimmed);
    const list = Array.isArray(parsed) ? parsed : [parsed];
    return list.filter((e) => e && typeof e.mac === 'string')
      .map((e) => ({ mac: macOf(e.mac), ip: e.ip ? String(e.ip) : '', name: e.name === undefined ? '' : String(e.name) }));
  }
  const lines = trimmed.split(/\r?\n/).filter((l) => l.trim());
  let columns = { mac: 0, ip: 1, name: 2 };
  const head = cellsOf(lines[0]).map((c) => c.toLowerCase());
  if (!MAC.test(head[0] || '') && head.includes('mac')) {
    const at = (names) => head.findIndex((c) => names.includes(c));
    columns = { mac: at(['mac']), ip: at(['ip', 'address', 'new ip', 'new address']), name: at(['name', 'new name']) };
    lines.shift();
  }
  const units = [];
  for (const line of lines) {
    const cells = cellsOf(line);
    const mac = cells[columns.mac] || '';
    if (!MAC.test(mac.trim())) continue;
    units.push({ mac: macOf(mac), ip: columns.ip >= 0 ? cells[columns.ip] || '' : '', name: columns.name >= 0 ? cells[columns.name] || '' : '' });
  }
  return units;
}

export class Commission {
  constructor({ onJournal }) {
    this.onJournal = onJournal;
    this.body = byId('commission-rows');
    this.status = byId('commission-status');
    this.output = byId('commission-output');
    this.run = null; // { prefix, list, done, resolve }
    byId('commission-fill').addEventListener('click', () => this.fill(byId('commission-paste').value));
    byId('commission-file').addEventListener('change', async (event) => {
      const file = event.target.files[0];
      if (file) this.fill(await file.text());
    });
    byId('commission-add').addEventListener('click', () => this.addUnit({ mac: '', ip: '', name: '' }, true));
    byId('commission-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.dryRun();
    });
  }

  // The units of one shared address, from the inventory.
  start(ip, rows) {
    clear(this.body);
    clear(this.output);
    say(this.status, S.commissionOf(ip, rows.length));
    for (const row of rows) this.addUnit({ mac: row.mac, at: row.ip, ip: '', name: '', shown: row.shownName ?? row.name ?? '' });
  }

  // A plan's units (from the plans view): the table filled from its text.
  startWithPlan(text) {
    clear(this.body);
    clear(this.output);
    this.fill(text);
  }

  addUnit(unit, editable = false) {
    const n = this.body.children.length;
    const mac = editable
      ? el('input', { type: 'text', class: 'unit-mac', id: `commission-mac-${n}`, 'aria-label': S.commissionCols.mac, spellcheck: 'false', autocomplete: 'off' })
      : el('code', { class: 'unit-mac', text: unit.mac });
    if (editable) mac.value = unit.mac;
    const ip = el('input', { type: 'text', class: 'unit-ip', id: `commission-ip-${n}`, inputmode: 'decimal',
      'aria-label': S.commissionNewIp(unit.mac), spellcheck: 'false', autocomplete: 'off' });
    ip.value = unit.ip || '';
    const name = el('input', { type: 'text', class: 'unit-name', id: `commission-name-${n}`, maxlength: '16',
      'aria-label': S.commissionNewName(unit.mac), placeholder: unit.shown || '', spellcheck: 'false', autocomplete: 'off' });
    name.value = unit.name || '';
    this.body.append(el('tr', { 'data-mac': unit.mac },
      el('td', {}, mac), el('td', { class: 'mono', text: unit.at || '—' }), el('td', {}, ip), el('td', {}, name)));
  }

  unitRows() {
    return [...this.body.querySelectorAll('tr')].map((tr) => {
      const macCell = tr.querySelector('.unit-mac');
      return { tr, mac: macOf(macCell.value ?? macCell.textContent), ip: tr.querySelector('.unit-ip'), name: tr.querySelector('.unit-name') };
    });
  }

  // Addresses and names pasted or read from a file, onto the units by MAC (a MAC the table
  // lacks is added).
  fill(text) {
    let units;
    try {
      units = unitsOfText(text);
    } catch (error) {
      say(this.status, S.commissionBadText(error.message), 'error');
      return;
    }
    if (!units.length) {
      say(this.status, S.commissionNothingRead, 'error');
      return;
    }
    for (const unit of units) {
      const row = this.unitRows().find((r) => r.mac === unit.mac);
      if (!row) {
        this.addUnit(unit);
        continue;
      }
      if (unit.ip) row.ip.value = unit.ip;
      if (unit.name) row.name.value = unit.name;
    }
    say(this.status, S.commissionFilled(units.length));
  }

  planText() {
    let text = 'mac,ip,name\r\n';
    for (const row of this.unitRows()) {
      if (!row.mac) continue;
      text += csvLine([row.mac, row.ip.value.trim(), row.name.value]);
    }
    return text;
  }

  async dryRun() {
    if (!this.unitRows().some((r) => r.mac)) {
      say(this.status, S.commissionNoUnits, 'error');
      return;
    }
    clear(this.output);
    await this.flow({ plan: this.planText() }, 'commission', S.commissionNow);
  }

  // A dry run, then (once pressed) the run with its steps and its end: for the plan, and
  // for the roll-back of its journal.
  async flow(request, prefix, nowLabel) {
    const status = el('p', { id: `${prefix}-flow-status`, class: 'status', role: 'status', text: S.working });
    const out = el('div', { id: `${prefix}-flow` }, status);
    this.output.append(out);
    let body;
    try {
      body = await api.commission({ ...request, dry_run: true });
    } catch (error) {
      this.refused(status, error);
      return;
    }
    const rows = rowsOf(body);
    const table = resultsTable(rows, S.dryRun);
    table.id = `${prefix}-dry-run`;
    out.append(table);
    const would = rows.some((r) => r.result === 'would-change');
    if (body.refused) {
      say(status, S.commissionRefused, 'error');
      out.append(el('ul', { id: `${prefix}-refusals`, class: 'failures' },
        (body.refusals || []).map((text) => el('li', { text }))));
    } else {
      say(status, S.planChecked(resultCounts(rows)));
    }
    const now = el('button', { type: 'button', id: `${prefix}-now`, class: 'primary', text: nowLabel,
      disabled: body.refused || !would });
    now.addEventListener('click', () => this.go(request, prefix, out, now));
    out.append(el('div', { class: 'actions' }, now));
    if (!now.disabled) now.focus();
  }

  refused(status, error) {
    const body = error.body || {};
    say(status, error.message, 'error');
    if (body.remedy) status.after(el('p', { id: 'commission-remedy', class: 'status', 'data-kind': 'error', text: S.remedy(body.remedy) }));
  }

  async go(request, prefix, out, now) {
    now.disabled = true;
    const list = el('ul', { id: `${prefix}-steps`, class: 'steps', 'aria-live': 'polite' });
    const line = el('p', { id: `${prefix}-progress`, class: 'status', role: 'status', text: S.working });
    out.append(line, list);
    const finished = new Promise((resolve) => {
      this.run = { prefix, list, done: false, resolve };
    });
    try {
      await api.commission({ ...request, dry_run: false });
    } catch (error) {
      this.run = null;
      now.disabled = false;
      this.refused(line, error);
      return;
    }
    this.poll();
    const end = await finished;
    say(line, end.error ? end.error : S.commissioned(resultCounts(rowsOf(end))), end.error ? 'error' : 'info');
    const table = resultsTable(rowsOf(end), S.commissionResults);
    table.id = `${prefix}-results`;
    out.append(table);
    if (end.journal && prefix === 'commission') {
      this.onJournal();
      const rollBack = el('button', { type: 'button', id: 'commission-roll-back', text: S.rollBack });
      rollBack.addEventListener('click', () => {
        rollBack.disabled = true;
        this.flow({ journal: end.journal }, 'commission-roll-back', S.rollBackNow);
      });
      out.append(el('p', { id: 'commission-journal' }, `${S.journal}: `, el('code', { text: end.journal })),
        el('div', { class: 'actions' }, rollBack));
    }
  }

  // A "commission-step" event: one unit's step as it ended.
  step(data) {
    if (!this.run || this.run.done || !data) return;
    let item = this.run.list.querySelector(`li[data-mac="${CSS.escape(data.mac || '')}"]`);
    if (!item) {
      item = el('li', { 'data-mac': data.mac, 'data-steps': '' });
      this.run.list.append(item);
    }
    const word = data.ok ? data.step : 'failed';
    item.dataset.steps = `${item.dataset.steps} ${word}`.trim();
    if (!data.ok) item.dataset.failed = 'true';
    item.textContent = S.unitSteps(data.mac, item.dataset.steps.split(' '), data.to, data.ok ? '' : data.reason);
  }

  // The run's end, from its event or from the server's record of it.
  finish(data) {
    if (!this.run || this.run.done) return;
    this.run.done = true;
    const { resolve } = this.run;
    resolve(data || {});
  }

  async poll() {
    if (!this.run || this.run.done) return;
    try {
      const body = await api.commissionState();
      if (body && body.state === 'done') {
        for (const step of body.steps || []) this.step(step);
        this.finish(body);
        return;
      }
    } catch {
      // The events carry on; ask again below.
    }
    setTimeout(() => this.poll(), 1000);
  }
}

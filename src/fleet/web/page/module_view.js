// One module: its whole record as a form with the command line's fields. The server
// decides every value: its error is shown at the field it names. "Store" first asks for a
// dry run and shows old → new, then stores and shows the verified result.

import { S } from './strings.js';
import { el, byId, clear, say, saveFile } from './dom.js';
import { api, ApiError } from './api.js';
import { resultWords, diffLines, timeText, isFailure } from './values.js';

const RATES = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200];
const MODES = ['udp', 'tcp-server', 'tcp-client'];

// The fields of set, each with the record's key and the text a form starts from.
const FIELDS = [
  { name: 'name', key: 'name', value: (r) => r.name },
  { name: 'mode', key: 'mode', choices: MODES, value: (r) => String(r.mode) },
  { name: 'dhcp', key: 'dhcp', choices: ['on', 'off'], value: (r) => (typeof r.dhcp === 'string' ? r.dhcp : r.dhcp ? 'on' : 'off') },
  { name: 'ip', key: 'ip', value: (r) => r.ip },
  { name: 'mask', key: 'mask', value: (r) => r.mask },
  { name: 'gateway', key: 'gateway', value: (r) => r.gateway },
  { name: 'port', key: 'port', numeric: true, value: (r) => String(r.port) },
  { name: 'remote-ip', key: 'remote_ip', value: (r) => r.remote_ip },
  { name: 'remote-port', key: 'remote_port', numeric: true, value: (r) => String(r.remote_port) },
  { name: 'baud', key: 'baud', numeric: true, choices: RATES.map(String), value: (r) => (r.baud === null ? `index ${r.baud_index}` : String(r.baud)) },
  { name: 'mac', key: 'mac', value: (r) => r.mac },
];

export class ModuleView {
  constructor({ onRecord, journalsOf, busy, onCommission }) {
    this.onRecord = onRecord;
    this.onCommission = onCommission;
    this.journalsOf = journalsOf;
    this.busy = busy;
    this.shown = false;
    this.root = byId('module-body');
    this.heading = byId('module-heading');
    this.mac = null;
    this.record = null;
  }

  async open(row) {
    this.mac = row.mac;
    this.record = null;
    this.shown = true;
    this.heading.textContent = S.moduleHeading(row.shownName ?? row.name ?? row.mac);
    this.loading = el('p', { id: 'module-loading', class: 'status', role: 'status' });
    clear(this.root).append(this.loading);
    this.busyChanged();
    const mac = row.mac;
    let record;
    try {
      record = await api.module(mac);
    } catch (error) {
      if (this.mac !== mac) return; // another module was opened meanwhile
      this.loading = null;
      clear(this.root).append(el('p', { class: 'status', role: 'alert', 'data-kind': 'error',
        text: `${S.recordFailed}: ${error.message}` }),
      el('button', { type: 'button', id: 'module-retry', onclick: () => this.open(row), text: S.reload }));
      // New units at one factory address: no dead end, their commissioning is one step away.
      const shared = error.status === 409 && error.body && error.body.address;
      if (shared) {
        this.root.append(el('p', { class: 'hint', text: S.sharedAddressHint(shared) }),
          el('button', { type: 'button', id: 'module-commission', class: 'primary',
            onclick: () => this.onCommission(shared), text: S.commissionThese }));
      }
      return;
    }
    if (this.mac !== mac) return;
    this.loading = null;
    this.show(record);
  }

  // While the record is awaited: the plan the server applies first, if one does.
  busyChanged() {
    if (!this.loading) return;
    const busy = this.busy();
    this.loading.textContent = busy ? S.busyWithPlan(busy) : S.loadingRecord;
    this.loading.dataset.state = busy ? 'busy' : 'loading';
  }

  show(record) {
    this.record = record;
    this.onRecord(record);
    this.heading.textContent = S.moduleHeading(record.name || record.mac);
    this.inputs = new Map();
    this.errors = new Map();
    const form = el('form', { id: 'module-form', class: 'fields', novalidate: true });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.review();
    });
    for (const field of FIELDS) form.append(this.fieldRow(field, record));
    this.formStatus = el('p', { id: 'module-status', class: 'status line', role: 'status' });
    this.review_ = el('div', { id: 'module-review' });
    form.append(el('div', { class: 'actions' },
      el('button', { type: 'submit', id: 'module-store', class: 'primary', text: S.store }),
      el('button', { type: 'button', id: 'module-reload', onclick: () => this.open({ mac: this.mac, name: record.name }), text: S.reload }),
      el('button', { type: 'button', id: 'module-download', onclick: () => this.download(), text: S.download })),
    this.formStatus, this.review_);
    const history = el('section', { id: 'module-history', 'aria-labelledby': 'history-heading' },
      el('h3', { id: 'history-heading', text: S.historyHeading }));
    clear(this.root).append(
      el('div', { class: 'module-grid' },
        el('section', { 'aria-labelledby': 'record-heading' }, el('h3', { id: 'record-heading', text: S.recordHeading }), form),
        el('section', { 'aria-labelledby': 'raw-heading' }, el('h3', { id: 'raw-heading', text: S.rawHeading }),
          el('pre', { id: 'module-raw', class: 'hex', text: hexDump(record.raw) }), history)));
    this.showHistory(history);
  }

  fieldRow(field, record) {
    const id = `field-${field.name}`;
    const current = field.value(record) ?? '';
    let input;
    if (field.choices) {
      input = el('select', { id, name: field.name, class: field.name === 'baud' ? 'rate' : null });
      const choices = field.choices.includes(current) ? field.choices : [current, ...field.choices];
      for (const choice of choices) {
        const unknown = field.name === 'baud' ? record.baud_index : choice;
        const label = field.choices.includes(choice) ? choice : S.unknownValue(unknown);
        input.append(el('option', { value: choice, text: label }));
      }
    } else {
      input = el('input', { id, name: field.name, type: 'text', autocomplete: 'off', spellcheck: 'false',
        inputmode: field.numeric ? 'numeric' : null });
    }
    input.value = current;
    input.dataset.initial = current;
    const hintId = `${id}-hint`;
    const errorId = `${id}-error`;
    const error = el('span', { id: errorId, class: 'field-error', role: 'alert', hidden: true });
    input.setAttribute('aria-describedby', `${hintId} ${errorId}`);
    this.inputs.set(field.name, input);
    this.errors.set(field.name, error);
    const hint = S.fieldHints[field.name] || '';
    return el('div', { class: 'field', 'data-field': field.name },
      el('label', { for: id, text: S.fields[field.name] }), input,
      el('span', { id: hintId, class: 'hint', text: hint }), error);
  }

  changedFields() {
    const fields = {};
    for (const field of FIELDS) {
      const input = this.inputs.get(field.name);
      if (input.value === input.dataset.initial) continue;
      const text = input.value.trim();
      fields[field.name] = field.numeric && /^\d+$/.test(text) ? Number(text) : field.name === 'name' ? input.value : text;
    }
    return fields;
  }

  clearErrors() {
    for (const [name, error] of this.errors) {
      error.hidden = true;
      error.textContent = '';
      this.inputs.get(name).removeAttribute('aria-invalid');
    }
  }

  // The server's refusal: each at the field it names (every field's at once), else under
  // the form; the first field in the form's order takes the focus.
  showRefusal(error, fields = {}) {
    const body = error.body || {};
    let list = Array.isArray(body.errors) && body.errors.length ? body.errors : [{ field: body.field, error: error.message }];
    // A clash names the address, not the field: it is the IP field's when that changed.
    if (error.status === 409) list = [{ field: body.field || ('ip' in fields ? 'ip' : null), error: S.clash(error.message) }];
    const elsewhere = [];
    let first = null;
    for (const { field, error: message } of list) {
      const target = field && this.errors.get(field);
      if (!target) {
        elsewhere.push(message);
        continue;
      }
      target.textContent = message;
      target.hidden = false;
      this.inputs.get(field).setAttribute('aria-invalid', 'true');
      const order = FIELDS.findIndex((f) => f.name === field);
      if (first === null || order < first.order) first = { order, field };
    }
    if (first) this.inputs.get(first.field).focus();
    say(this.formStatus, elsewhere.join(' '), elsewhere.length ? 'error' : 'info');
  }

  async review() {
    this.clearErrors();
    clear(this.review_);
    const fields = this.changedFields();
    if (!Object.keys(fields).length) {
      say(this.formStatus, S.nothingChanged);
      return;
    }
    say(this.formStatus, S.working);
    let row;
    try {
      row = await api.setModule(this.mac, fields, true);
    } catch (error) {
      this.showRefusal(error, fields);
      return;
    }
    say(this.formStatus, '');
    // A dry run the pipeline failed (a value it refuses, a clash) offers no store: its reason.
    if (isFailure(row.result)) {
      this.review_.append(el('div', { id: 'module-dry-run-failed', class: `result-box result-${row.result}`,
        role: 'alert', 'data-result': row.result },
      el('strong', { text: resultWords(row) }), el('div', { text: S.dryRunRefused })));
      return;
    }
    const lines = Object.entries(row.diff || {});
    if (!lines.length || row.result === 'unchanged') {
      this.review_.append(el('p', { class: 'status', text: S.alreadyEqual }));
      return;
    }
    const store = el('button', { type: 'button', id: 'module-store-now', class: 'primary', text: S.storeNow });
    const cancel = el('button', { type: 'button', id: 'module-cancel', text: S.cancel });
    store.addEventListener('click', () => this.store(fields, store, cancel));
    cancel.addEventListener('click', () => clear(this.review_));
    this.review_.append(
      el('h4', { text: S.reviewHeading }),
      el('table', { id: 'module-diff', class: 'diff' },
        el('thead', {}, el('tr', {}, [S.diffField, S.diffOld, S.diffNew].map((t) => el('th', { scope: 'col', text: t })))),
        el('tbody', {}, lines.map(([name, change]) => el('tr', { 'data-field': name },
          el('th', { scope: 'row', text: S.fields[name] || name }),
          el('td', { class: 'old', text: change.old }),
          el('td', { class: 'new', text: change.new }))))),
      el('div', { class: 'actions' }, store, cancel));
    store.focus();
  }

  async store(fields, store, cancel) {
    store.disabled = true;
    cancel.disabled = true;
    say(this.formStatus, S.working);
    let row;
    try {
      row = await api.setModule(this.mac, fields, false);
    } catch (error) {
      store.disabled = false;
      cancel.disabled = false;
      this.showRefusal(error, fields);
      return;
    }
    clear(this.review_);
    const ok = row.result === 'changed' || row.result === 'unchanged';
    const result = el('div', { id: 'module-result', class: `result-box result-${row.result}`, role: 'status',
      'data-result': row.result },
    el('strong', { text: resultWords(row) }),
    diffLines(row).map((line) => el('div', { text: line })),
    row.journal ? el('div', {}, `${S.journal}: `, el('code', { id: 'module-journal', text: row.journal })) : null);
    say(this.formStatus, '');
    if (ok) {
      // The record as the module now holds it (its MAC may have changed with it).
      if (row.mac && row.mac !== this.mac) {
        this.mac = row.mac;
        // The module's address follows its new MAC, in place of the old one's.
        history.replaceState(null, '', `#module/${row.mac}`);
      }
      try {
        this.show(await api.module(this.mac));
      } catch {
        // The result stands; the form keeps the values as stored.
      }
    }
    this.review_.append(result);
  }

  download() {
    if (!this.record) return;
    // As backup writes it, an array of records: restore takes the file as it is.
    saveFile(`e2r-record-${this.record.mac.replace(/:/g, '')}.json`, JSON.stringify([this.record], null, 2) + '\n');
  }

  async showHistory(section) {
    const list = el('ul', { id: 'module-journals' });
    section.append(list);
    try {
      const names = await this.journalsOf(this.record.mac);
      if (!names.length) list.append(el('li', { text: S.noHistory }));
      for (const journal of names) list.append(el('li', { text: `${journal.name}${journal.time ? ` (${timeText(journal.time)})` : ''}` }));
    } catch (error) {
      list.append(el('li', { text: error instanceof ApiError ? error.message : String(error) }));
    }
  }
}

// The 48 bytes as three lines of sixteen, with their offsets.
export function hexDump(raw) {
  const hex = String(raw || '');
  const lines = [];
  for (let offset = 0; offset * 2 < hex.length; offset += 16) {
    const bytes = hex.slice(offset * 2, offset * 2 + 32).match(/../g) || [];
    lines.push(`${offset.toString(16).padStart(2, '0')}  ${bytes.join(' ')}`);
  }
  return lines.join('\n');
}

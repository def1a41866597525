// Plans: a CSV or JSON file written, chosen, dropped or made from the inventory's
// selection; its dry run as a table; Apply with progress from the "job" events; the
// results, the journal's name and the roll-back (a restore of that journal, dry run first).

import { S } from './strings.js';
import { el, byId, clear, say } from './dom.js';
import { api } from './api.js';
import { resultsTable, resultRow, resultCounts, rowsOf, nameOf, isFailure } from './values.js';

export class Plans {
  constructor({ onJournal, onBusy, onCommission }) {
    this.onJournal = onJournal;
    this.onCommission = onCommission;
    this.onBusy = onBusy;
    this.file = byId('plan-file');
    this.text = byId('plan-text');
    this.status = byId('plan-status');
    this.output = byId('plan-output');
    this.plan = null; // { id, text, rows: Map mac -> row, done }
    byId('plan-file').addEventListener('change', (event) => this.readFile(event.target.files[0]));
    byId('plan-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.dryRun();
    });
    this.text.addEventListener('input', () => {
      // The file chosen no longer holds what the text says.
      this.file.value = '';
      if (this.plan && this.text.value !== this.plan.text) say(this.status, S.planChanged);
    });
    const zone = byId('plan-drop');
    zone.addEventListener('dragover', (event) => {
      event.preventDefault();
      zone.dataset.over = 'true';
    });
    zone.addEventListener('dragleave', () => delete zone.dataset.over);
    zone.addEventListener('drop', (event) => {
      event.preventDefault();
      delete zone.dataset.over;
      if (event.dataTransfer.files.length) {
        this.file.value = ''; // the chooser's file is not the one dropped
        this.readFile(event.dataTransfer.files[0]);
      }
    });
  }

  async readFile(file) {
    if (!file) return;
    this.text.value = await file.text();
    clear(this.output);
    this.plan = null;
    say(this.status, file.name);
  }

  start(text) {
    this.text.value = text;
    this.file.value = '';
    clear(this.output);
    this.plan = null;
    say(this.status, '');
  }

  async dryRun() {
    const text = this.text.value;
    if (!text.trim()) {
      say(this.status, S.planEmpty, 'error');
      return;
    }
    const type = /^\s*[[{]/.test(text) ? 'application/json' : 'text/csv';
    clear(this.output);
    say(this.status, S.working);
    let body;
    try {
      body = await api.checkPlan(text, type);
    } catch (error) {
      say(this.status, error.message, 'error');
      return;
    }
    const rows = rowsOf(body);
    this.plan = { id: body.id, text, rows: new Map(rows.map((row) => [row.mac, row])), done: false };
    const would = rows.filter((r) => r.result === 'would-change').length;
    // The pipeline refused the plan (a clash, a value it refuses): an apply would store nothing.
    const refused = Boolean(body.refused);
    say(this.status, S.planChecked(resultCounts(rows)));
    const apply = el('button', { type: 'button', id: 'plan-apply', class: 'primary', text: S.apply,
      disabled: !would || refused });
    apply.addEventListener('click', () => this.apply(apply));
    this.table = resultsTable(rows, S.dryRun);
    this.table.id = 'plan-dry-run';
    this.output.append(this.table, el('div', { class: 'actions' }, apply),
      refused ? el('p', { id: 'plan-refused', class: 'status', role: 'alert', 'data-kind': 'error', text: S.planRefused }) : null,
      // Modules at an address others share (new units): an apply cannot reach them alone.
      rows.some((r) => /duplicate-ip/.test(r.reason || ''))
        ? el('p', { id: 'plan-shared', class: 'status' }, S.planSharedHint, ' ',
          el('button', { type: 'button', id: 'plan-commission', onclick: () => this.onCommission(text), text: S.commissionThese }))
        : null,
      el('p', { id: 'plan-progress', class: 'status', role: 'status' }));
  }

  async apply(button) {
    if (!this.plan || this.text.value !== this.plan.text) {
      say(this.status, S.planChanged, 'error');
      return;
    }
    button.disabled = true;
    this.plan.finished = new Map();
    this.results = resultsTable([...this.plan.rows.values()].map((row) =>
      ({ mac: row.mac, ip: row.ip, result: 'pending', fields: row.fields })), S.apply);
    this.results.id = 'plan-results';
    // Stop: the command line's clean stop, asked of the server for this plan.
    this.stopButton = el('button', { type: 'button', id: 'plan-stop', text: S.stop });
    this.stopButton.addEventListener('click', () => this.stop());
    this.failures = el('ul', { id: 'plan-failures', class: 'failures', 'aria-label': S.failuresHeading });
    button.parentElement.append(this.stopButton);
    byId('plan-progress').after(this.failures);
    this.output.append(this.results);
    this.progress();
    this.onBusy({ plan: String(this.plan.id), done: 0, total: this.plan.rows.size });
    try {
      const body = await api.applyPlan(this.plan.id);
      if (body && body.journal) this.plan.journal = body.journal;
    } catch (error) {
      say(byId('plan-progress'), error.message, 'error');
      button.disabled = false;
      this.stopButton.remove();
      this.onBusy(null);
      return;
    }
    // The events may have said everything already; else the plan's own record does.
    setTimeout(() => this.poll(), 1000);
  }

  // A "job" event: one module's result, while the plan applies.
  job(row) {
    if (!this.plan || !this.plan.finished || this.plan.done || !row) return;
    if (row.plan !== undefined && String(row.plan) !== String(this.plan.id)) return;
    if (!this.plan.rows.has(row.mac)) return;
    if (!this.plan.finished.has(row.mac) && isFailure(row.result)) {
      this.failures.append(el('li', { 'data-mac': row.mac, text: S.failedLine(row, nameOf(row.mac)) }));
    }
    this.plan.finished.set(row.mac, row);
    this.showResult(row);
    this.progress();
    this.onBusy({ plan: String(this.plan.id), done: this.plan.finished.size, total: this.plan.rows.size });
  }

  async stop() {
    if (!this.plan || this.plan.done) return;
    this.stopButton.disabled = true;
    try {
      await api.stopPlan(this.plan.id);
      this.stopping({ plan: this.plan.id });
    } catch (error) {
      // Ended meanwhile (409): the plan's end says the rest.
      if (!this.plan.done) {
        this.stopButton.disabled = false;
        say(this.status, error.message, 'error');
      }
    }
  }

  // The server took a Stop of this plan (from this page or another).
  stopping(data) {
    if (!this.plan || !this.plan.finished || this.plan.done) return;
    if (data && data.plan !== undefined && String(data.plan) !== String(this.plan.id)) return;
    this.plan.stopping = true;
    if (this.stopButton) this.stopButton.disabled = true;
    this.progress();
  }

  async planDone(data) {
    if (!this.plan || !this.plan.finished || this.plan.done) return;
    if (data && data.plan !== undefined && String(data.plan) !== String(this.plan.id)) return;
    await this.finish(data);
  }

  async poll() {
    if (!this.plan || this.plan.done) return;
    try {
      const body = await api.plan(this.plan.id);
      if (body && body.state === 'done') {
        await this.finish(body);
        return;
      }
      for (const row of rowsOf(body)) this.job({ ...row, plan: this.plan.id });
    } catch {
      // The events carry on; ask again below.
    }
    setTimeout(() => this.poll(), 1000);
  }

  async finish(body) {
    // Both the plan-done event and the poll may get here: the first one finishes.
    if (this.plan.done || this.plan.finishing) return;
    this.plan.finishing = true;
    let final = body;
    if (!rowsOf(final).length) {
      try {
        final = await api.plan(this.plan.id);
      } catch {
        final = body || {};
      }
    }
    this.plan.done = true;
    for (const row of rowsOf(final)) {
      this.plan.finished.set(row.mac, row);
      this.showResult(row);
    }
    const journal = (final && final.journal) || (body && body.journal) || this.plan.journal;
    const rows = [...this.plan.finished.values()];
    if (this.stopButton) this.stopButton.remove();
    for (const row of rows) {
      if (isFailure(row.result) && !this.failures.querySelector(`li[data-mac="${CSS.escape(row.mac || '')}"]`)) {
        this.failures.append(el('li', { 'data-mac': row.mac, text: S.failedLine(row, nameOf(row.mac)) }));
      }
    }
    let summary = S.applied(resultCounts(rows));
    const notAttempted = rows.filter((r) => r.result === 'not-attempted').length;
    if (this.plan.stopping || (body && body.stopped)) summary += `. ${S.stoppedNote(notAttempted)}`;
    say(byId('plan-progress'), summary);
    this.onBusy(null);
    if (journal) {
      this.plan.journal = journal;
      const rollBack = el('button', { type: 'button', id: 'plan-roll-back', text: S.rollBack });
      rollBack.addEventListener('click', () => this.rollBack(journal, rollBack));
      this.output.append(el('p', { id: 'plan-journal' }, `${S.journal}: `, el('code', { text: journal })),
        el('div', { class: 'actions' }, rollBack), el('div', { id: 'plan-roll-back-output' }));
      this.onJournal();
    }
  }

  showResult(row) {
    const old = this.results && this.results.querySelector(`tbody tr[data-mac="${CSS.escape(row.mac || '')}"]`);
    if (old) old.replaceWith(resultRow(row));
  }

  progress() {
    const all = this.plan.rows.size;
    const failed = [...this.plan.finished.values()].filter((r) => isFailure(r.result)).length;
    let text = S.applying(this.plan.finished.size, all, failed);
    if (this.plan.stopping) text += `; ${S.stopping}`;
    say(byId('plan-progress'), text);
  }

  async rollBack(journal, button) {
    button.disabled = true;
    const out = byId('plan-roll-back-output');
    await restoreInTwoSteps({ journal }, journal, out, S.rollBackHeading, S.rollBackNow, 'roll-back');
  }
}

// A restore of a journal or a backup: the dry run as a table, then for real on a second press.
export async function restoreInTwoSteps(request, label, out, heading, nowLabel, idPrefix) {
  clear(out);
  const status = el('p', { class: 'status', role: 'status', id: `${idPrefix}-status`, text: S.working });
  out.append(status);
  let rows;
  try {
    rows = rowsOf(await api.restore({ ...request, dry_run: true }));
  } catch (error) {
    say(status, error.message, 'error');
    return;
  }
  say(status, resultCounts(rows));
  const dry = resultsTable(rows, heading);
  dry.id = `${idPrefix}-dry-run`;
  const now = el('button', { type: 'button', id: `${idPrefix}-now`, class: 'primary', text: nowLabel });
  now.addEventListener('click', async () => {
    now.disabled = true;
    say(status, S.working);
    try {
      const done = rowsOf(await api.restore({ ...request, dry_run: false }));
      const table = resultsTable(done, S.restoreDone(label));
      table.id = `${idPrefix}-results`;
      out.append(table);
      say(status, resultCounts(done));
    } catch (error) {
      now.disabled = false;
      say(status, error.message, 'error');
    }
  });
  out.append(dry, el('div', { class: 'actions' }, now));
  now.focus();
}

// Backups and journals: a backup of every module as a download, the journals with their
// time and modules, and a restore of one (dry run first, then for real).

import { S } from './strings.js';
import { el, byId, clear, say, saveFile, utcStamp } from './dom.js';
import { api } from './api.js';
import { restoreInTwoSteps } from './plans.js';
import { timeText } from './values.js';

// So many modules are named in a journal's row; the rest are counted.
const NAMED_MODULES = 6;

export class Journals {
  constructor({ nameOf }) {
    this.nameOf = nameOf;
    this.status = byId('journals-status');
    this.body = byId('journals-rows');
    this.output = byId('restore-output');
    this.list = [];
    byId('backup-all').addEventListener('click', () => this.backup());
    byId('journals-refresh').addEventListener('click', () => this.refresh());
    byId('restore-file').addEventListener('change', (event) => this.restoreFile(event.target.files[0]));
  }

  // A backup file of this machine's: parsed here only to send it as the JSON it is.
  async restoreFile(file) {
    if (!file) return;
    let backup;
    try {
      backup = JSON.parse(await file.text());
      if (!Array.isArray(backup)) throw new Error('not a JSON array of records');
    } catch (error) {
      say(this.status, S.badFile(error.message), 'error');
      return;
    }
    await restoreInTwoSteps({ backup }, file.name, this.output, S.restoreHeading(file.name), S.restoreNow, 'restore');
  }

  async backup() {
    say(this.status, S.backingUp);
    try {
      const { blob, name, failed, missing } = await api.backup();
      const file = name || `e2r-fleet-backup-${utcStamp()}.json`;
      saveFile(file, blob);
      if (failed) say(this.status, S.backupMissing(file, failed, missing), 'error');
      else say(this.status, S.backupSaved(file));
    } catch (error) {
      say(this.status, error.message, 'error');
    }
  }

  async refresh() {
    let list;
    try {
      const body = await api.journals();
      list = Array.isArray(body) ? body : (body && body.journals) || [];
    } catch (error) {
      say(this.status, error.message, 'error');
      return this.list;
    }
    this.list = list;
    clear(this.body);
    if (!list.length) this.body.append(el('tr', {}, el('td', { colspan: 4, text: S.noJournals })));
    for (const journal of list) {
      const restore = el('button', { type: 'button', 'data-journal': journal.name, text: S.restoreDry });
      restore.addEventListener('click', () =>
        restoreInTwoSteps({ journal: journal.name }, journal.name, this.output, S.restoreHeading(journal.name),
          S.restoreNow, 'restore'));
      this.body.append(el('tr', { 'data-journal': journal.name },
        el('td', { class: 'mono', text: journal.name }),
        el('td', { text: timeText(journal.time) }),
        this.modulesCell(journal.modules),
        el('td', {}, restore)));
    }
    return list;
  }

  // The modules of a journal, each by its name and MAC.
  modulesCell(modules) {
    if (!Array.isArray(modules)) return el('td', { text: modules ?? '' });
    const macs = modules.map((m) => (typeof m === 'string' ? m : m && m.mac)).filter(Boolean);
    const named = macs.map((mac) => {
      const name = this.nameOf(mac);
      return name ? `${name} (${mac})` : mac;
    });
    let text = named.slice(0, NAMED_MODULES).join(', ');
    if (named.length > NAMED_MODULES) text += `, ${S.moreModules(named.length - NAMED_MODULES)}`;
    return el('td', { class: 'journal-modules', title: named.join('\n'), 'data-count': macs.length, text });
  }

  // The journals that hold a record of `mac` (when the list names the modules).
  async holding(mac) {
    const list = await this.refresh();
    return list.filter((journal) => Array.isArray(journal.modules) &&
      journal.modules.some((m) => (typeof m === 'string' ? m : m && m.mac) === mac));
  }
}



// Doctor: what to check when a scan finds nothing, each check with its verdict in words
// and the remedy where there is one.

import { S } from './strings.js';
import { el, byId, clear, say } from './dom.js';
import { api } from './api.js';

export class Doctor {
  constructor() {
    this.out = byId('doctor-output');
    this.status = byId('doctor-status');
    byId('doctor-run').addEventListener('click', () => this.run());
  }

  async run() {
    say(this.status, S.working);
    let report;
    try {
      report = await api.doctor();
    } catch (error) {
      say(this.status, error.message, 'error');
      return;
    }
    say(this.status, '');
    clear(this.out);
    const list = el('ul', { class: 'checks', id: 'doctor-checks' });
    for (const check of checksOf(report)) {
      list.append(el('li', { class: `check check-${check.verdict}`, 'data-check': check.id },
        el('h3', {}, el('span', { class: `verdict verdict-${check.verdict}`, text: verdictWord(check.verdict) }), ' ', check.title),
        check.lines.map((line) => el('p', { text: line })),
        check.remedy ? el('p', { class: 'remedy' }, el('strong', { text: `${S.remedy}: ` }), check.remedy) : null));
    }
    this.out.append(list);
  }
}

function verdictWord(verdict) {
  return verdict === 'ok' ? S.verdictOk : verdict === 'problem' ? S.verdictProblem : S.verdictNote;
}

// The report of doctor --json as checks; a report that already lists checks is taken as is.
export function checksOf(report) {
  if (Array.isArray(report.checks)) {
    return report.checks.map((c, i) => ({ id: c.id || c.name || String(i), title: c.title || c.name || '',
      verdict: c.verdict || (c.ok ? 'ok' : 'problem'), lines: [].concat(c.detail || c.details || []), remedy: c.remedy }));
  }
  const checks = [];
  const interfaces = (report.interfaces || []).filter((i) => !i.loopback);
  checks.push({ id: 'interfaces', title: S.checks.interfaces,
    verdict: interfaces.some((i) => i.up) ? 'ok' : 'problem',
    lines: interfaces.length ? interfaces.map(S.interfaceLine) : [S.noInterfaces] });
  if (report.search_targets) {
    checks.push({ id: 'targets', title: S.checks.targets, verdict: report.search_targets.length ? 'ok' : 'problem',
      lines: [report.search_targets.map((t) => (typeof t === 'string' ? t : Object.values(t).join(' '))).join(', ')] });
  }
  if (report.port_1022) {
    const port = report.port_1022;
    checks.push({ id: 'port', title: S.checks.port, verdict: port.bindable ? 'ok' : 'problem',
      lines: [port.bindable ? S.portFree : port.cause || ''], remedy: port.remedy || null });
  }
  if (report.receive_buffer) {
    const { granted, requested } = report.receive_buffer;
    checks.push({ id: 'buffer', title: S.checks.buffer, verdict: granted >= requested ? 'ok' : 'note',
      lines: [S.bufferLine(granted, requested), ...(granted >= requested ? [] : [S.bufferSmall])] });
  }
  if (report.arrival_interface_known !== undefined) {
    checks.push({ id: 'arrival', title: S.checks.arrival, verdict: report.arrival_interface_known ? 'ok' : 'note',
      lines: [report.arrival_interface_known ? S.arrivalKnown : S.arrivalUnknown] });
  }
  if (report.capability) {
    const c = report.capability;
    checks.push({ id: 'capability', title: S.checks.capability,
      verdict: c.effective || c.running_as_root ? 'ok' : 'problem',
      lines: [c.effective || c.running_as_root ? S.capabilityYes : S.capabilityNo],
      remedy: c.effective || c.running_as_root ? null : 'sudo setcap cap_net_bind_service=+ep e2r-fleet' });
  }
  if (report.firewall) checks.push({ id: 'firewall', title: S.checks.firewall, verdict: 'note', lines: [report.firewall] });
  if (report.protocol) checks.push({ id: 'protocol', title: S.checks.protocol, verdict: 'note', lines: [report.protocol] });
  return checks;
}

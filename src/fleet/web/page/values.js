// How values of rows and records are shown, compared and written into plans.

import { S } from './strings.js';
import { el } from './dom.js';

// An IPv4 address as a number for sorting; text that is not one sorts last.
export function ipNumber(text) {
  const parts = String(text || '').split('.');
  if (parts.length !== 4) return Number.MAX_SAFE_INTEGER;
  let value = 0;
  for (const part of parts) {
    const n = Number(part);
    if (!/^\d{1,3}$/.test(part) || n > 255) return Number.MAX_SAFE_INTEGER;
    value = value * 256 + n;
  }
  return value;
}

// The whole record of a row, where known: carried by the row, or read since.
export function fieldOf(row, record, key) {
  // A scan row's empty cell (null) does not hide what a record read before holds.
  if (row[key] !== undefined && row[key] !== null) return row[key];
  if (row.record && row.record[key] !== undefined) return row.record[key];
  if (record && record[key] !== undefined) return record[key];
  return undefined;
}

export function remoteText(ip, port) {
  if (ip === undefined && port === undefined) return '';
  return `${ip ?? '?'}:${port ?? '?'}`;
}

export function dhcpText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  return value ? S.on : S.off;
}

export function baudText(baud, index) {
  if (baud === undefined) return '';
  if (baud === null) return S.unknownValue(index ?? '?');
  return String(baud);
}

export function modeText(mode) {
  if (mode === undefined || mode === null) return '';
  return typeof mode === 'number' ? S.unknownValue(mode) : String(mode);
}

// The badge of one finding, in words (its colour only repeats what the words say).
export function problemBadge(problem, row) {
  const words = S.problems[problem] || problem;
  const text = problem === 'address-mismatch' && row.from ? `${words}: ${S.mismatchFrom(row.from)}` : words;
  return el('span', { class: `badge badge-${problem}`, title: S.problemHelp[problem] || problem, 'data-problem': problem, text });
}

// A name as the module holds it, for a plan: only a name that the shown text gives back
// byte for byte (printable ASCII, then blanks or zero bytes) is written, so that applying
// an exported plan never rewrites a name the table could only show with question marks.
export function exactName(row) {
  const hex = row.name_hex || '';
  const bytes = [];
  for (let i = 0; i + 1 < hex.length; i += 2) bytes.push(parseInt(hex.slice(i, i + 2), 16));
  let end = bytes.length;
  while (end > 0 && (bytes[end - 1] === 0x20 || bytes[end - 1] === 0)) end -= 1;
  const body = bytes.slice(0, end);
  if (!body.length || body.some((b) => b < 0x20 || b > 0x7e)) return '';
  const text = String.fromCharCode(...body);
  // A cell a spreadsheet would take for a formula is left empty: the name stays as it is.
  return /^[=+\-@]/.test(text) ? '' : text;
}

// One CSV cell, quoted as RFC 4180 asks where needed.
export function csvCell(value) {
  const text = value === undefined || value === null ? '' : String(value);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function csvLine(cells) {
  return cells.map(csvCell).join(',') + '\r\n';
}

// One form for every time the page shows: the server's UTC, with its zone named.
export function timeText(iso) {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return String(iso);
  return `${date.toISOString().slice(0, 19).replace('T', ' ')} ${S.utc}`;
}

// The names the inventory knows, by MAC: results and journals name their modules.
let nameOfMac = () => '';
export function setNameLookup(lookup) {
  nameOfMac = lookup;
}
export function nameOf(mac) {
  return (mac && nameOfMac(mac)) || '';
}

// The result of a set, apply or restore for one module, in words.
export function resultWords(row) {
  if (!row) return '';
  switch (row.result) {
    case 'changed':
      return S.resultChanged;
    case 'unchanged':
      return S.resultUnchanged;
    case 'failed':
      return S.resultFailed(row.reason);
    case 'not-found':
      return S.resultNotFound(row.reason);
    default:
      return S.results[row.result] || String(row.result);
  }
}

// The diff of a result row as lines "field: old → new".
export function diffLines(row) {
  const diff = (row && row.diff) || {};
  return Object.entries(diff).map(([field, change]) => S.changeLine(field, change.old, change.new));
}

// A table of result rows (set, apply, restore), one row per module.
export function resultsTable(rows, caption) {
  const head = el('tr', {}, ['name', 'mac', 'ip', 'result', 'fields', 'changes'].map((key) =>
    el('th', { scope: 'col', text: S.resultCols[key] })));
  const body = el('tbody');
  for (const row of rows) body.append(resultRow(row));
  return el('table', { class: 'results' }, caption ? el('caption', { text: caption }) : null,
    el('thead', {}, head), body);
}

export function resultRow(row) {
  const changes = diffLines(row);
  const result = el('td', { class: `result result-${row.result}` },
    el('span', { class: 'result-word', text: S.results[row.result] || row.result }));
  // A reason that only repeats the result's word ("not found") is said once.
  const word = S.results[row.result] || row.result;
  if (row.reason && row.reason !== word && row.reason.replace(/ /g, '-') !== row.result) {
    result.append(el('span', { class: 'reason', text: `: ${row.reason}` }));
  }
  return el('tr', { 'data-mac': row.mac || '', 'data-result': row.result },
    el('td', { class: 'name', text: nameOf(row.mac) }),
    el('td', { class: 'mono', text: row.mac || '—' }),
    el('td', { class: 'mono', text: row.ip || '—' }),
    result,
    el('td', { text: (row.fields || []).join(', ') }),
    el('td', { class: 'changes' }, changes.map((line) => el('div', { text: line }))));
}

// A result that did not end as asked.
export function isFailure(result) {
  return result === 'failed' || result === 'not-found' || result === 'not-yet-seen';
}

export function resultCounts(rows) {
  const counts = {};
  for (const row of rows) counts[row.result] = (counts[row.result] || 0) + 1;
  return Object.entries(counts).map(([result, n]) => `${n} ${S.results[result] || result}`).join(', ');
}

// The rows of a response that may be an array or {results: [...]}.
export function rowsOf(body) {
  if (Array.isArray(body)) return body;
  if (body && Array.isArray(body.results)) return body.results;
  if (body && Array.isArray(body.rows)) return body.rows;
  return [];
}

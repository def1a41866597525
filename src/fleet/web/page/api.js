// The server's API: every request carries the token as a bearer header (never a cookie or
// a URL), and the server's errors come back as ApiError with its JSON. A request the
// server never answered (stopped, unreachable) is an ApiError of status 0 in words.

import { S } from './strings.js';

let token = null;

export function setToken(value) {
  token = value;
}

export function hasToken() {
  return Boolean(token);
}

export class ApiError extends Error {
  constructor(status, body) {
    super((body && body.error) || `HTTP ${status}`);
    this.status = status;
    this.body = body || {};
  }
}

// Listeners told when the server refuses the token (401): the page stops and says why.
const refusedListeners = [];
export function onTokenRefused(listener) {
  refusedListeners.push(listener);
}

// Listeners told whether the server answers: false when a request got no answer at all,
// true at the next answer of any kind.
const reachListeners = [];
export function onServerReach(listener) {
  reachListeners.push(listener);
}
export function toldReach(answers) {
  reachListeners.forEach((listener) => listener(answers));
}

function headers(extra = {}) {
  return { Authorization: `Bearer ${token}`, ...extra };
}

async function send(method, path, { body, type } = {}) {
  if (!token) throw new ApiError(401, { error: 'no token' });
  const init = { method, headers: headers(), cache: 'no-store', credentials: 'omit', redirect: 'error' };
  if (body !== undefined) {
    init.headers['Content-Type'] = type || 'application/json';
    init.body = type ? body : JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(`/api/v1${path}`, init);
  } catch {
    // The browser's own words ("Failed to fetch") say nothing to an operator.
    toldReach(false);
    throw new ApiError(0, { error: S.serverGone });
  }
  toldReach(true);
  if (response.status === 401) refusedListeners.forEach((listener) => listener());
  return response;
}

async function jsonOf(response) {
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return { error: text.slice(0, 200) };
  }
}

// The server's refusal, said with what it names (the size limit of a body).
function refusalOf(response, body) {
  if (response.status === 413 && body && Number.isFinite(body.limit)) {
    return new ApiError(413, { ...body, error: S.bodyTooLarge(body.limit) });
  }
  return new ApiError(response.status, body);
}

// A JSON request; resolves to the JSON body of a 2xx answer, rejects with ApiError.
export async function call(method, path, options = {}) {
  const response = await send(method, path, options);
  const body = await jsonOf(response);
  if (!response.ok) throw refusalOf(response, body);
  return body;
}

// A download: the answer's bytes and the file name the server suggests.
export async function download(path) {
  const response = await send('GET', path);
  if (!response.ok) throw refusalOf(response, await jsonOf(response));
  const disposition = response.headers.get('Content-Disposition') || '';
  const match = /filename="?([^";]+)"?/.exec(disposition);
  // A backup names the modules that gave no record (their count and their MACs).
  const failed = Number(response.headers.get('X-Fleet-Failed') || 0);
  const missing = (response.headers.get('X-Fleet-Missing') || '').split(',').filter(Boolean);
  return { blob: await response.blob(), name: match ? match[1] : null, failed, missing };
}

// A path segment: MACs, ids and journal names go as they are; anything else is escaped.
const part = (text) => String(text).replace(/[^A-Za-z0-9:._-]/g, (c) => encodeURIComponent(c));

export const api = {
  modules: () => call('GET', '/modules'),
  scan: (request) => call('POST', '/scan', { body: request }),
  module: (mac) => call('GET', `/modules/${part(mac)}`),
  setModule: (mac, fields, dryRun) =>
    call('POST', `/modules/${part(mac)}`, { body: { fields, dry_run: dryRun } }),
  checkPlan: (text, type) => call('POST', '/plans', { body: text, type }),
  applyPlan: (id) => call('POST', `/plans/${part(id)}/apply`, { body: {} }),
  stopPlan: (id) => call('POST', `/plans/${part(id)}/stop`, { body: {} }),
  plan: (id) => call('GET', `/plans/${part(id)}`),
  journals: () => call('GET', '/journals'),
  journal: (name) => call('GET', `/journals/${part(name)}`),
  restore: (request) => call('POST', '/restore', { body: request }),
  backup: () => download('/backup'),
  doctor: () => call('GET', '/doctor'),
  commission: (request) => call('POST', '/commission', { body: request }),
  commissionState: () => call('GET', '/commission'),
};

export function eventsRequestHeaders(lastId) {
  const extra = { Accept: 'text/event-stream' };
  if (lastId !== null) extra['Last-Event-ID'] = lastId;
  return headers(extra);
}

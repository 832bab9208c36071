// Requests to qiro-webapi: JSON calls of /webapi with the bearer token, the
// host's own paths (session, interface change, activity), and the event
// stream. Every failure becomes an ApiError with the answer's code and
// detail. The token lives in sessionStorage only: it is gone when the tab is.
export class ApiError extends Error {
  constructor(code, detail) {
    super(`request failed with ${code}`);
    this.code = code;
    this.detail = detail;
  }
}

let token = sessionStorage.getItem('qiro-token') || '';
let pending = 0;
const busyListeners = new Set();

export function setToken(value) {
  token = value;
  if (value) sessionStorage.setItem('qiro-token', value);
  else sessionStorage.removeItem('qiro-token');
}

export function hasToken() { return token !== ''; }

// Tells `listener(count)` how many requests are out whenever that changes.
export function onBusy(listener) { busyListeners.add(listener); }

function setPending(change) {
  pending += change;
  for (const listener of busyListeners) listener(pending);
}

async function send(path, init = {}, { withToken = true } = {}) {
  const headers = { ...(init.headers || {}) };
  if (withToken && token) headers.Authorization = `Bearer ${token}`;
  let response;
  setPending(1);
  try {
    response = await fetch(path, { ...init, headers, cache: 'no-store' });
  } catch (e) {
    throw new ApiError('network', null);
  } finally {
    setPending(-1);
  }
  let answer;
  try {
    answer = await response.json();
  } catch (e) {
    throw new ApiError(response.status, null);
  }
  if (!answer || typeof answer !== 'object' || answer.success !== true) {
    const error = (answer && typeof answer.error === 'object' && answer.error) || {};
    throw new ApiError(error.code ?? response.status, error.detail ?? null);
  }
  return answer.data;
}

const json = (method, body) => ({
  method,
  headers: { 'Content-Type': 'application/json' },
  body: body === undefined ? undefined : JSON.stringify(body),
});

export function call(api, method, params, lang) {
  return send('/webapi', json('POST', { api, version: 1, method, lang, params: params || {} }));
}

// Several calls in one request; resolves with one answer per call, each
// {success, data} or {success:false, error}, in the order asked.
export async function batch(calls, lang) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const body = JSON.stringify(calls.map(([api, method, params]) => ({ api, version: 1, method, lang, params: params || {} })));
  let response;
  setPending(1);
  try {
    response = await fetch('/webapi', { method: 'POST', headers, body, cache: 'no-store' });
  } catch (e) {
    throw new ApiError('network', null);
  } finally {
    setPending(-1);
  }
  let answer;
  try { answer = await response.json(); } catch (e) { throw new ApiError(response.status, null); }
  if (!Array.isArray(answer)) {
    const error = (answer && typeof answer.error === 'object' && answer.error) || {};
    throw new ApiError(error.code ?? response.status, error.detail ?? null);
  }
  return answer;
}

export function interfaces() {
  return send('/host/interfaces', { method: 'GET' });
}

// Exchanges a one-time sign-in code for a session token.
export function signInWithCode(code) {
  return send('/webapi/session', json('POST', { code }), { withToken: false });
}

// Exchanges a Unix account's user name and password for a session token.
export function signInWithPassword(user, password) {
  return send('/webapi/session', json('POST', { user, password }), { withToken: false });
}

// The token's role and lifetime; servers without sessions answer 404.
export function session() { return send('/webapi/session', { method: 'GET' }); }

export async function endSession() {
  try {
    await send('/webapi/session', { method: 'DELETE' });
  } catch (e) { /* the token is forgotten either way */ }
  setToken('');
}

export function activity(limit = 100) {
  return send(`/webapi/activity?limit=${encodeURIComponent(limit)}`, { method: 'GET' });
}

export function changeInterface(iface, keepSeconds) {
  return send('/webapi/interface-change',
    json('POST', { interface: iface, keep_seconds: keepSeconds }));
}

// The change waiting for Keep: {pending: null | {change_id, previous,
// interface, deadline_ms, remaining_ms}}.
export function pendingInterface() {
  return send('/webapi/interface-change', { method: 'GET' });
}

// Whether this request reached the server on a connection opened after the
// waiting change took effect: {change_id, new_connection} (both null when
// nothing waits). The server ends the connection with the answer, so the
// next probe opens a new one. `signal` aborts it.
export function probeInterface(signal) {
  return send('/webapi/interface-change/probe', { method: 'GET', signal });
}

export function keepInterface(changeId) {
  return send('/webapi/interface-change/keep', json('POST', { change_id: changeId }));
}

export function revertInterface(changeId) {
  return send('/webapi/interface-change/revert', json('POST', { change_id: changeId }));
}

// Reads the server's event stream with fetch (EventSource cannot send the
// Authorization header) and hands each event to `onEvent(type, data)`.
// Resolves when the stream ends; rejects with an ApiError when it cannot be
// opened (404: the server has no stream). `signal` aborts it.
export function readEvents(lastEventId, onEvent, onOpen, signal) {
  return readStream('/webapi/events', lastEventId, onEvent, onOpen, signal);
}

// A service's new log lines as the server pushes them: `onEvent('tail',
// {lines})` once, then `onEvent('lines', {lines})` for each batch added,
// `onEvent('error', answer)` when the server cannot follow it.
export function followLog(serviceId, onEvent, onOpen, signal) {
  return readStream(`/webapi/service-log?service_id=${encodeURIComponent(serviceId)}`, '', onEvent, onOpen, signal);
}

async function readStream(path, lastEventId, onEvent, onOpen, signal) {
  const headers = { Authorization: `Bearer ${token}`, Accept: 'text/event-stream' };
  if (lastEventId) headers['Last-Event-ID'] = lastEventId;
  let response;
  try {
    response = await fetch(path, { headers, cache: 'no-store', signal });
  } catch (e) {
    throw new ApiError('network', null);
  }
  const type = response.headers.get('Content-Type') || '';
  if (!response.ok || !type.startsWith('text/event-stream') || !response.body) {
    throw new ApiError(response.status === 200 ? 404 : response.status, null);
  }
  onOpen();
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  let event = { type: 'message', data: [], id: null };
  let lastId = lastEventId;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (e) {
      return lastId;
    }
    if (chunk.done) return lastId;
    buffer += chunk.value;
    let end;
    while ((end = buffer.search(/\r\n|\r|\n/)) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + (buffer.startsWith('\r\n', end) ? 2 : 1));
      if (line === '') {
        if (event.id !== null) lastId = event.id;
        if (event.data.length > 0) {
          let data = null;
          try { data = JSON.parse(event.data.join('\n')); } catch (e) { /* not JSON: skipped */ }
          if (data !== null) onEvent(event.type, data, lastId);
        }
        event = { type: 'message', data: [], id: null };
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') event.type = value;
      else if (field === 'data') event.data.push(value);
      else if (field === 'id') event.id = value;
    }
  }
}

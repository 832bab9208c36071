// The services screen: one row per service, kept across refreshes (keyed by
// service id) so that focus, selection and an open dialog survive; filter,
// sorting, batch and per-row actions with confirmation, per-service results,
// and a row's details (status history and log tail).
import { ApiError, call, followLog } from './api.js';
import {
  $, confirmAction, element, errorText, formatDateTime, formatDuration, formatNumber,
  formatTime, openDialog, setText, showMessage, state, t,
} from './ui.js';

const rows = new Map();  // service id → { tr, cells, record }
let records = [];
let sort = { key: 'name', dir: 1 };
let busy = false;
let onChanged = () => {};
// What the service-log API tells of each service (since when, how it last
// ended, how its unit last ended, restarts), by id, from one Log list for
// every row (no journal read); empty on a server without that API.
const supervision = new Map();
let lastResults = null;  // the results box's content, drawn again on a language switch
const LOG_LINES = 500;

// Services whose start setting is not the service library's: their switch
// is not offered (the server refuses it too).
const FIXED_START = new Set(['iscsitrg', 'ntpd-server', 'pgsql']);
// Status words as users type them, in English whatever the page's language.
const STATUS_WORDS = { enable: 'running', disable: 'stopped', error: 'error failed', pause: 'paused', unknown: 'unknown' };

const nameOf = (s) => s.display_name || s.service_id;
const statusOf = (s) => (s.additional && s.additional.status) || 'unknown';
const controllable = (s) => !s.additional || s.additional.allow_control !== false;

function portText(ports) {
  if (!Array.isArray(ports) || ports.length === 0) return t('none');
  return ports.map((p) => [p.name, String(p.protocol || '').toUpperCase(),
    (Array.isArray(p.dst_port) ? p.dst_port : []).join(', ')].filter(Boolean).join(' ')).join('; ');
}

function haystack(s) {
  const ports = (s.additional && Array.isArray(s.additional.port_info)) ? s.additional.port_info : [];
  const status = statusOf(s);
  return [s.service_id, s.display_name, t(`status_${status}`), STATUS_WORDS[status] || '',
    ...ports.flatMap((p) => [p.name, p.port_id, p.protocol,
      ...(p.dst_port || []), ...(p.src_port || [])])].join(' ').toLowerCase();
}

const sorters = {
  name: (a, b) => nameOf(a).localeCompare(nameOf(b), state.lang),
  startup: (a, b) => Number(Boolean(b.enable)) - Number(Boolean(a.enable)) || sorters.name(a, b),
  status: (a, b) => t(`status_${statusOf(a)}`).localeCompare(t(`status_${statusOf(b)}`), state.lang) || sorters.name(a, b),
};

function actionButton(action, id) {
  const button = element('button', { type: 'button', className: `row-action admin-only`, 'data-action': action });
  button.addEventListener('click', () => act(action, [id]));
  return button;
}

function makeRow(service) {
  const id = service.service_id;
  const box = element('input', { type: 'checkbox', value: id, className: 'select' });
  box.addEventListener('change', selectionChanged);
  const details = element('button', { type: 'button', className: 'row-action details' });
  details.addEventListener('click', () => showDetails(id));
  const boot = element('input', { type: 'checkbox', className: 'boot-switch', role: 'switch' });
  boot.addEventListener('change', () => setStartAtBoot(id, boot));
  const bootText = element('span', { className: 'boot-text' });
  const cells = {
    box,
    name: element('span', { className: 'name' }),
    id: element('span', { className: 'id' }, id),
    note: element('span', { className: 'note' }),
    startup: element('td', { 'data-label': '' }, element('label', { className: 'boot' }, [boot, bootText])),
    boot,
    bootText,
    badge: element('span', { className: 'badge' }),
    since: element('span', { className: 'state-line since' }),
    reason: element('span', { className: 'state-line reason' }),
    restarts: element('span', { className: 'state-line restarts' }),
    ports: element('td', { className: 'ports', 'data-label': '' }),
    start: actionButton('start', id),
    stop: actionButton('stop', id),
    restart: actionButton('restart', id),
    details,
  };
  const tr = element('tr', { 'data-service': id }, [
    element('td', { className: 'select-cell admin-only' }, box),
    element('td', { className: 'name-cell' }, [cells.name, cells.id, cells.note]),
    cells.startup,
    element('td', { 'data-label': '', className: 'status-cell' }, [cells.badge, cells.since, cells.reason, cells.restarts]),
    cells.ports,
    element('td', { className: 'actions', 'data-label': '' },
      element('div', { className: 'action-group' }, [cells.start, cells.stop, cells.restart, details])),
  ]);
  return { tr, cells, record: null };
}

// Writes `service` into its row, touching only what changed.
function fillRow(row, service) {
  const { cells } = row;
  const status = statusOf(service);
  const before = row.record;
  const ctl = controllable(service);
  setText(cells.name, nameOf(service));
  setText(cells.note, ctl ? '' : t('noControl'));
  const known = 'enable' in service;
  setText(cells.bootText, known ? t(service.enable ? 'enabled' : 'disabled') : '');
  cells.boot.checked = Boolean(service.enable);
  // A viewer sees the setting; only an administrator may change it, and only
  // where the service library holds it.
  const settable = known && ctl && !FIXED_START.has(service.service_id);
  cells.boot.hidden = !known;
  cells.boot.disabled = busy || state.role === 'viewer' || !settable;
  cells.boot.setAttribute('aria-label', t('startAtBootOf', nameOf(service)));
  fillSupervision(row, service);
  const badgeClass = `badge ${status}`;
  if (cells.badge.className !== badgeClass) cells.badge.className = badgeClass;
  setText(cells.badge, t(`status_${status}`));
  setText(cells.ports, portText(service.additional && service.additional.port_info));
  const label = nameOf(service);
  cells.box.disabled = !ctl;
  if (!ctl) cells.box.checked = false;
  cells.box.setAttribute('aria-label', `${t('select')} ${label}`);
  for (const action of ['start', 'stop', 'restart']) {
    const button = cells[action];
    setText(button, t(action));
    button.setAttribute('aria-label', `${t(action)} ${label}`);
    button.hidden = !ctl;
    if (action !== 'restart') button.setAttribute('aria-describedby', 'start-coupling');
    // A running service offers stop and restart, a stopped one start.
    button.disabled = busy || (action === 'start' ? status === 'enable' : status !== 'enable');
  }
  setText(cells.details, t('details'));
  cells.details.setAttribute('aria-label', `${t('details')} ${label}`);
  row.tr.children[2].dataset.label = t('colStartup');
  row.tr.children[3].dataset.label = t('colStatus');
  row.tr.children[4].dataset.label = t('colPorts');
  row.tr.children[5].dataset.label = t('colActions');
  row.haystack = haystack(service);
  if (before && statusOf(before) !== status) {
    row.tr.classList.remove('changed');
    void row.tr.offsetWidth;  // restarts the highlight when it is still showing
    row.tr.classList.add('changed');
    setTimeout(() => row.tr.classList.remove('changed'), 2500);
  }
  row.record = service;
}

// The row's state lines: since when the service is in its state (the start
// of its run, or when it last ended), why a service in error failed, and its
// restarts since the server started.
function fillSupervision(row, service) {
  const { cells } = row;
  const info = supervision.get(service.service_id);
  const status = statusOf(service);
  let since = '';
  let reason = '';
  let restarts = '';
  if (info) {
    const at = status === 'enable' ? info.started_at : (info.last_exit && info.last_exit.time);
    if (at) since = t('sinceTime', sinceText(new Date(at)));
    if (status === 'error') {
      reason = [resultText(info.result), exitHow(info.last_exit)].filter(Boolean).join(', ');
      if (reason) reason = t('failedBecause', reason);
    } else if (status === 'disable' && typeof info.condition === 'string' && info.condition) {
      // A start that a unit's condition stopped leaves it stopped; the
      // service's record names the condition.
      reason = t('failedBecause', `a start condition was not met: ${info.condition}`);
    }
    if (Number.isInteger(info.restarts) && info.restarts > 0) restarts = t('restartsN', info.restarts);
  }
  setText(cells.since, since);
  setText(cells.reason, reason);
  setText(cells.restarts, restarts);
}

// Today's moments by the time alone, older ones with the date.
function sinceText(date) {
  if (Number.isNaN(date.getTime())) return '';
  return date.toDateString() === new Date().toDateString() ? formatTime(date) : formatDateTime(date);
}

// How a unit last ended, in words; '' when it succeeded or is not known.
function resultText(result) {
  if (typeof result !== 'string' || result === '' || result === 'success') return '';
  const named = t('unitResult');
  return (named && typeof named === 'object' && typeof named[result] === 'string') ? named[result] : result;
}

// Asks the service-log API for every service's record in one call (from
// the server's mirror of the units: no journal is read until a row's
// Details opens) and refreshes the rows of `ids`; a server without it
// leaves the rows without state lines.
async function loadSupervision(ids) {
  if (ids.length === 0) return;
  let data;
  try {
    data = await call('QIRO.Core.Service.Log', 'list', {}, state.lang);
  } catch (e) {
    return;
  }
  const got = new Map((data && Array.isArray(data.services) ? data.services : [])
    .filter((r) => r && typeof r.service_id === 'string').map((r) => [r.service_id, r]));
  for (const id of ids) {
    if (got.has(id)) supervision.set(id, got.get(id));
    else supervision.delete(id);
    const row = rows.get(id);
    if (row && row.record) fillSupervision(row, row.record);
  }
}

async function setStartAtBoot(id, input) {
  const row = rows.get(id);
  if (!row) return;
  const wanted = input.checked;
  input.disabled = true;
  try {
    await call('QIRO.Core.Service.StartSetting', 'set', { service_id: id, start_at_boot: wanted }, state.lang);
    row.record = { ...row.record, enable: wanted };
    const index = records.findIndex((r) => r.service_id === id);
    if (index >= 0) records[index] = row.record;
    showMessage(t('bootSet', nameOf(row.record), wanted));
  } catch (e) {
    showMessage(errorText(e), 'error');
  }
  fillRow(row, row.record);
}

// Puts the rows in sorted order, moving only when the order differs, and
// gives focus back if a move took it.
function orderRows() {
  const body = $('#services tbody');
  const sorted = [...records].sort((a, b) => sort.dir * sorters[sort.key](a, b));
  const wanted = sorted.map((s) => rows.get(s.service_id).tr);
  const present = [...body.children];
  if (wanted.length === present.length && wanted.every((tr, i) => tr === present[i])) return;
  const focused = document.activeElement;
  body.append(...wanted);
  if (focused && focused !== document.activeElement && body.contains(focused)) focused.focus({ preventScroll: true });
}

export function applyFilter() {
  const needle = $('#service-filter').value.trim().toLowerCase();
  let shown = 0;
  for (const row of rows.values()) {
    const match = !needle || row.haystack.includes(needle);
    row.tr.hidden = !match;
    if (match) shown += 1;
  }
  setText($('#service-count'), t('servicesShown', shown, rows.size));
  selectionChanged();
}

export function render(list) {
  records = Array.isArray(list) ? list.filter((s) => s && typeof s.service_id === 'string') : [];
  const seen = new Set();
  for (const service of records) {
    seen.add(service.service_id);
    let row = rows.get(service.service_id);
    if (!row) {
      row = makeRow(service);
      rows.set(service.service_id, row);
    }
    fillRow(row, service);
  }
  for (const [id, row] of rows) {
    if (!seen.has(id)) {
      row.tr.remove();
      rows.delete(id);
    }
  }
  orderRows();
  applyFilter();
}

// One service's record from an event: updated in place.
export function updateOne(record) {
  if (!record || typeof record.service_id !== 'string') return;
  const index = records.findIndex((s) => s.service_id === record.service_id);
  const merged = index >= 0 ? { ...records[index], ...record, additional: { ...(records[index].additional || {}), ...(record.additional || {}) } } : record;
  const next = [...records];
  if (index >= 0) next[index] = merged; else next.push(merged);
  render(next);
  loadSupervision([record.service_id]);
}

// Words change with the language; the rows keep their records.
export function relabel() {
  for (const row of rows.values()) fillRow(row, row.record);
  updateSortHeaders();
  applyFilter();
  if (lastResults) showResults(...lastResults);
}

export async function load() {
  const data = await call('QIRO.Core.Service', 'get',
    { additional: ['status', 'allow_control', 'port_info'] }, state.lang);
  render((data && Array.isArray(data.service)) ? data.service : []);
  await loadSupervision([...rows.keys()]);
}

function selectedIds() {
  return [...rows.values()].filter((r) => !r.tr.hidden && r.cells.box.checked && !r.cells.box.disabled)
    .map((r) => r.record.service_id);
}

function selectionChanged() {
  const ids = selectedIds();
  for (const id of ['#btn-start', '#btn-stop', '#btn-restart']) $(id).disabled = busy || ids.length === 0;
  setText($('#selected-count'), t('selected', ids.length));
  const boxes = [...rows.values()].filter((r) => !r.tr.hidden && !r.cells.box.disabled);
  const all = $('#select-all');
  all.checked = boxes.length > 0 && boxes.every((r) => r.cells.box.checked);
  all.indeterminate = !all.checked && boxes.some((r) => r.cells.box.checked);
}

function clearSelection() {
  for (const row of rows.values()) row.cells.box.checked = false;
  selectionChanged();
}

function setBusy(value) {
  busy = value;
  for (const row of rows.values()) fillRow(row, row.record);
  selectionChanged();
}

// How many clients each service has, when the server can tell (its log API).
async function connectionLines(ids) {
  const lines = [];
  await Promise.all(ids.map(async (id) => {
    try {
      const data = await call('QIRO.Core.Service.Log', 'get', { service_id: id, lines: 0 }, state.lang);
      if (data && Number.isInteger(data.connections) && data.connections > 0) {
        const who = clientList(data.clients);
        lines.push([id, t('connected', data.connections, nameOf(rows.get(id).record)) + (who ? `: ${who}` : '')]);
      }
    } catch (e) { /* no log API, or no such service: nothing to add */ }
  }));
  return new Map(lines);
}

// "192.0.2.7 (2), 10.0.0.3": who the connections come from.
function clientList(clients) {
  if (!Array.isArray(clients)) return '';
  return clients.filter((c) => c && typeof c.address === 'string')
    .map((c) => (c.connections > 1 ? `${c.address} (${formatNumber(c.connections)})` : c.address)).join(', ');
}

async function act(action, ids) {
  if (ids.length === 0 || busy) return;
  const named = ids.map((id) => rows.get(id)).filter(Boolean);
  if (action !== 'start') {
    const clients = await connectionLines(ids);
    const ok = await confirmAction({
      title: t(action === 'stop' ? 'confirmStopTitle' : 'confirmRestartTitle'),
      text: t(action === 'stop' ? 'confirmStopText' : 'confirmRestartText'),
      items: named.map((r) => {
        const line = clients.get(r.record.service_id);
        return line ? `${nameOf(r.record)} — ${line}` : nameOf(r.record);
      }),
      confirmLabel: t(action),
    });
    if (!ok) return;
  }
  setBusy(true);
  showMessage('');
  let failed = { start: [], stop: [] };
  let error = null;
  try {
    await call('QIRO.Core.Service', 'control',
      { service: ids.map((id) => ({ service_id: id, action })) }, state.lang);
  } catch (e) {
    error = e;
    if (e instanceof ApiError && e.code === 2505 && e.detail && typeof e.detail === 'object') {
      failed = {
        start: Array.isArray(e.detail.start) ? e.detail.start : [],
        stop: Array.isArray(e.detail.stop) ? e.detail.stop : [],
      };
    }
  }
  const outcome = await outcomes(action, named, failed, error);
  clearSelection();
  showResults(action, named, outcome, error);
  setBusy(false);
  onChanged(error);
}

// Each row's result: '' (done), a text key, or the error itself. A 2505
// answer names the failed entries by the display name the control uses,
// which need not be the row's (the database's row is "PgSQL", its failure
// "Database"): a name no row has leaves the rows it could be undecided, and
// their state, read again, decides; a row is never "done" on a guess.
async function outcomes(action, named, failed, error) {
  const result = new Map();
  if (!error) {
    for (const row of named) result.set(row.record.service_id, '');
    return result;
  }
  if (!(error instanceof ApiError && error.code === 2505)) {
    for (const row of named) result.set(row.record.service_id, error);
    return result;
  }
  const strange = [];
  for (const [key, list] of [['failedStart', failed.start], ['failedStop', failed.stop]]) {
    for (const name of list) {
      const row = named.find((r) => !result.has(r.record.service_id) &&
        (r.record.display_name === name || nameOf(r.record) === name));
      if (row) result.set(row.record.service_id, key);
      else strange.push(name || t('unnamed'));
    }
  }
  const open = named.filter((r) => !result.has(r.record.service_id));
  let states = null;
  if (strange.length > 0 && open.length > 0) {
    try {
      const data = await call('QIRO.Core.Service', 'get', { additional: ['status'] }, state.lang);
      states = new Map(((data && data.service) || []).map((s) => [s.service_id, statusOf(s)]));
    } catch (e) { /* not read: undecided rows count as failed */ }
  }
  for (const row of open) {
    const id = row.record.service_id;
    if (strange.length === 0) {
      result.set(id, '');
      continue;
    }
    const now = states && states.get(id);
    const fits = now !== undefined && (action === 'stop' ? now !== 'enable' : now === 'enable');
    result.set(id, fits ? '' : { unconfirmed: strange.join(', ') });
  }
  return result;
}

// Done or failed, per service (`outcome`: see outcomes()), each under its
// row's name.
function showResults(action, named, outcome, error) {
  lastResults = [action, named, outcome, error];
  const box = $('#results');
  const items = named.map((row) => {
    const name = nameOf(row.record);
    const how = outcome.get(row.record.service_id);
    let reason = '';
    if (typeof how === 'string' && how) reason = t(how);
    else if (how instanceof Error) reason = errorText(how);
    else if (how && how.unconfirmed) reason = t('failedUnconfirmed', how.unconfirmed);
    else if (how === undefined && error) reason = errorText(error);
    return element('li', { className: reason ? 'failed' : 'done', 'data-service': row.record.service_id }, [
      element('strong', {}, name), ': ', reason ? `${t('resultFailed')} — ${reason}` : t('resultDone'),
    ]);
  });
  box.replaceChildren(element('h2', {}, t('resultsTitle', t(action))), element('ul', {}, items));
  box.className = `results ${error ? 'has-failures' : ''}`;
  box.hidden = false;
}

async function showDetails(id) {
  const row = rows.get(id);
  if (!row) return;
  const dialog = $('#details-dialog');
  setText($('#details-title', dialog), t('detailsTitle', nameOf(row.record)));
  setText($('#details-close', dialog), t('close'));
  const body = $('#details-body', dialog);
  body.replaceChildren(element('p', {}, t('working')));
  const opened = openDialog(dialog, '#details-close');
  let follow = null;
  try {
    const data = await call('QIRO.Core.Service.Log', 'get', { service_id: id, lines: LOG_LINES }, state.lang);
    const who = clientList(data.clients);
    const facts = [
      [t('colStatus'), t(`status_${statusOf(row.record)}`)],
      [t('pid'), data.pid ?? '–'],
      [t('since'), data.started_at ? formatDateTime(new Date(data.started_at)) : '–'],
      [t('uptime'), Number.isFinite(data.uptime) ? formatDuration(data.uptime) : '–'],
      [t('restarts'), Number.isFinite(data.restarts) ? formatNumber(data.restarts) : '–'],
      [t('lastExit'), exitText(data.last_exit)],
      [t('connections'), Number.isFinite(data.connections) ? formatNumber(data.connections) : '–'],
      [t('clients'), who || '–'],
    ];
    const list = element('dl', { className: 'facts' }, facts.flatMap(([k, v]) => [element('dt', {}, k), element('dd', {}, String(v))]));
    // Each line with when it was logged, where its log says (the journal's
    // lines do, a log file's do not); the followed stream's lines carry no
    // time, and keep the one read here where they are the same lines.
    const stamp = ({ text, time }) => {
      const at = typeof time === 'string' ? new Date(time) : null;
      return at && !Number.isNaN(at.getTime()) ? `${logTime(at)}  ${text}` : text;
    };
    const times = Array.isArray(data.log_time) ? data.log_time : [];
    let entries = Array.isArray(data.log)
      ? data.log.map((text, i) => ({ text, time: times[i] ?? null })).filter((e) => typeof e.text === 'string')
      : [];
    let lines = entries.map(stamp);
    const pre = element('pre', { className: 'log', tabIndex: 0, 'aria-label': t('log') });
    const search = element('input', { type: 'search', id: 'log-search', autocomplete: 'off', 'aria-label': t('searchLog') });
    const followBox = element('input', { type: 'checkbox', id: 'log-follow' });
    const shown = element('span', { className: 'count', id: 'log-count', 'aria-live': 'polite' });
    const download = element('a', { className: 'download', id: 'log-download', download: `${id}.log`, href: '#' }, t('downloadLog'));
    const draw = () => {
      const needle = search.value.trim().toLowerCase();
      const picked = needle ? lines.filter((l) => l.toLowerCase().includes(needle)) : lines;
      const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.textContent = picked.length ? picked.join('\n') : (lines.length ? '' : t('emptyLog'));
      if (atEnd || followBox.checked) pre.scrollTop = pre.scrollHeight;
      setText(shown, t('logShown', picked.length, lines.length));
      if (download.dataset.url) URL.revokeObjectURL(download.dataset.url);
      download.dataset.url = URL.createObjectURL(new Blob([lines.length ? `${lines.join('\n')}\n` : ''], { type: 'text/plain' }));
      download.href = download.dataset.url;
    };
    search.addEventListener('input', draw);
    // Following: the server pushes the lines added to the log; the first
    // event is its tail, which replaces what was read before.
    followBox.addEventListener('change', () => {
      if (follow) follow.abort();
      follow = null;
      if (!followBox.checked) return;
      const mine = new AbortController();
      follow = mine;
      followLog(id, (type, event) => {
        if (type === 'error') {
          followBox.checked = false;
          showMessage(errorText(new ApiError(event.error ? event.error.code : 'network', event.error && event.error.detail)), 'error');
          return;
        }
        const fresh = event && Array.isArray(event.lines) ? event.lines.filter((l) => typeof l === 'string') : [];
        if (type === 'tail') entries = withTimes(entries, fresh);
        else if (type === 'lines') entries = [...entries, ...fresh.map((text) => ({ text, time: null }))].slice(-LOG_LINES);
        else return;
        lines = entries.map(stamp);
        draw();
      }, () => {}, mine.signal).catch(() => {}).finally(() => {
        // The stream ended on its own (the server stopped): not following any more.
        if (follow === mine && !mine.signal.aborted) followBox.checked = false;
      });
    });
    const tools = element('div', { className: 'toolbar log-tools' }, [
      element('label', { className: 'filter' }, [element('span', {}, t('filter')), search]),
      element('label', {}, [followBox, element('span', {}, t('follow'))]),
      download, shown,
    ]);
    body.replaceChildren(list, element('h3', {}, t('log')), tools, pre);
    draw();
    pre.scrollTop = pre.scrollHeight;
  } catch (e) {
    body.replaceChildren(element('p', { className: 'message error' },
      e instanceof ApiError && e.code === 404 ? t('noDetails') : errorText(e)));
  }
  await opened;
  if (follow) follow.abort();
}

// The lines of `fresh` with the times `known` has for them: the longest
// end of `known` that `fresh` starts with is the same lines, in the same
// places; the rest have none.
function withTimes(known, fresh) {
  for (let p = Math.max(0, known.length - fresh.length); p < known.length; p += 1) {
    const n = known.length - p;
    let same = true;
    for (let k = 0; k < n && same; k += 1) same = known[p + k].text === fresh[k];
    if (same) return fresh.map((text, k) => ({ text, time: k < n ? known[p + k].time : null }));
  }
  return fresh.map((text) => ({ text, time: null }));
}

// A log line's time: the date and the time to the second, in the page's
// language (lines of one day differ in their time only, but a tail may
// span days).
function logTime(date) {
  return new Intl.DateTimeFormat(state.lang, {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
  }).format(date);
}

function exitHow(last) {
  if (!last || typeof last !== 'object') return '';
  return last.signal ? t('signal', last.signal) : Number.isInteger(last.exit_status) ? t('exitStatus', last.exit_status) : '';
}

function exitText(last) {
  if (!last || typeof last !== 'object') return t('noExit');
  const how = last.signal ? t('signal', last.signal) : Number.isInteger(last.exit_status) ? t('exitStatus', last.exit_status) : '';
  const when = last.time ? formatDateTime(new Date(last.time)) : '';
  return [when, how].filter(Boolean).join(', ') || t('noExit');
}

function updateSortHeaders() {
  for (const th of document.querySelectorAll('#services th[data-sort]')) {
    th.setAttribute('aria-sort', th.dataset.sort === sort.key ? (sort.dir > 0 ? 'ascending' : 'descending') : 'none');
  }
}

export function setup(changed) {
  onChanged = changed;
  $('#btn-start').addEventListener('click', () => act('start', selectedIds()));
  $('#btn-stop').addEventListener('click', () => act('stop', selectedIds()));
  $('#btn-restart').addEventListener('click', () => act('restart', selectedIds()));
  $('#select-all').addEventListener('change', (event) => {
    for (const row of rows.values()) {
      if (!row.tr.hidden && !row.cells.box.disabled) row.cells.box.checked = event.target.checked;
    }
    selectionChanged();
  });
  $('#service-filter').addEventListener('input', applyFilter);
  for (const th of document.querySelectorAll('#services th[data-sort]')) {
    $('button', th).addEventListener('click', () => {
      sort = { key: th.dataset.sort, dir: sort.key === th.dataset.sort ? -sort.dir : 1 };
      updateSortHeaders();
      orderRows();
    });
  }
  updateSortHeaders();
}

// The services screen: one row per service, kept across refreshes (keyed by
// service id) so that focus, selection and an open dialog survive; filter,
// sorting, batch and per-row actions with confirmation, per-service results,
// and a row's details (status history and log tail).
import { ApiError, call } from './api.js';
import {
  $, confirmAction, element, errorText, formatDateTime, formatDuration, formatNumber,
  openDialog, setText, showMessage, state, t,
} from './ui.js';

const rows = new Map();  // service id → { tr, cells, record }
let records = [];
let sort = { key: 'name', dir: 1 };
let busy = false;
let onChanged = () => {};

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
  return [s.service_id, s.display_name, ...ports.flatMap((p) => [p.name, p.port_id, p.protocol,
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
  const cells = {
    box,
    name: element('span', { className: 'name' }),
    id: element('span', { className: 'id' }, id),
    note: element('span', { className: 'note' }),
    startup: element('td', { 'data-label': '' }),
    badge: element('span', { className: 'badge' }),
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
    element('td', { 'data-label': '' }, cells.badge),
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
  setText(cells.startup, 'enable' in service ? t(service.enable ? 'enabled' : 'disabled') : '');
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
}

// Words change with the language; the rows keep their records.
export function relabel() {
  for (const row of rows.values()) fillRow(row, row.record);
  updateSortHeaders();
  applyFilter();
}

export async function load() {
  const data = await call('QIRO.Core.Service', 'get',
    { additional: ['status', 'allow_control', 'port_info'] }, state.lang);
  render((data && Array.isArray(data.service)) ? data.service : []);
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
        lines.push([id, t('connected', data.connections, nameOf(rows.get(id).record))]);
      }
    } catch (e) { /* no log API, or no such service: nothing to add */ }
  }));
  return new Map(lines);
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
  clearSelection();
  showResults(action, named, failed, error);
  setBusy(false);
  onChanged(error);
}

// Done or failed, per service. A 2505 answer names the failed entries by
// display name; any other failure failed them all.
function showResults(action, named, failed, error) {
  const box = $('#results');
  const partial = error instanceof ApiError && error.code === 2505;
  const items = named.map((row) => {
    const name = nameOf(row.record);
    const display = row.record.display_name || '';
    let reason = '';
    if (partial) {
      if (failed.start.includes(display)) reason = t('failedStart');
      else if (failed.stop.includes(display)) reason = t('failedStop');
    } else if (error) {
      reason = errorText(error);
    }
    return element('li', { className: reason ? 'failed' : 'done', 'data-service': row.record.service_id }, [
      element('strong', {}, name), ': ', reason ? `${t('resultFailed')} — ${reason}` : t('resultDone'),
    ]);
  });
  // Unnamed failed entries have no row to speak of; they still count.
  const unnamed = [...failed.start, ...failed.stop].filter((n) => !n).length;
  if (unnamed > 0) items.push(element('li', { className: 'failed' }, `${t('unnamed')} × ${formatNumber(unnamed)}`));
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
  try {
    const data = await call('QIRO.Core.Service.Log', 'get', { service_id: id, lines: 50 }, state.lang);
    const facts = [
      [t('colStatus'), t(`status_${statusOf(row.record)}`)],
      [t('pid'), data.pid ?? '–'],
      [t('since'), data.started_at ? formatDateTime(new Date(data.started_at)) : '–'],
      [t('uptime'), Number.isFinite(data.uptime) ? formatDuration(data.uptime) : '–'],
      [t('restarts'), Number.isFinite(data.restarts) ? formatNumber(data.restarts) : '–'],
      [t('lastExit'), exitText(data.last_exit)],
      [t('connections'), Number.isFinite(data.connections) ? formatNumber(data.connections) : '–'],
    ];
    const list = element('dl', { className: 'facts' }, facts.flatMap(([k, v]) => [element('dt', {}, k), element('dd', {}, String(v))]));
    const log = Array.isArray(data.log) ? data.log.filter((l) => typeof l === 'string') : [];
    body.replaceChildren(list, element('h3', {}, t('log')),
      element('pre', { className: 'log', tabIndex: 0, 'aria-label': t('log') }, log.length ? log.join('\n') : t('emptyLog')));
  } catch (e) {
    body.replaceChildren(element('p', { className: 'message error' },
      e instanceof ApiError && e.code === 404 ? t('noDetails') : errorText(e)));
  }
  await opened;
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

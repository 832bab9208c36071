// The port definitions screen. Rows are built once per load; the filter only
// hides and shows them (a precomputed lower-case text per row), so a
// keystroke costs one pass over a few hundred strings and no rebuilding.
import { call } from './api.js';
import { $, element, setText, state, t } from './ui.js';

let entries = [];  // { record, tr, haystack }
let sort = { key: 'name', dir: 1 };

const columns = {
  name: (p) => p.name || p.port_id,
  protocol: (p) => p.protocol || '',
  dst: (p) => (p.dst_port || []).join(', '),
};

function firstNumber(text) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? Infinity : n;
}

function compare(a, b) {
  const key = sort.key;
  const x = columns[key](a.record);
  const y = columns[key](b.record);
  const order = key === 'dst' ? firstNumber(x) - firstNumber(y) || x.localeCompare(y)
    : x.localeCompare(y, state.lang);
  return sort.dir * (order || a.record.port_id.localeCompare(b.record.port_id));
}

function cell(label, content, className = '') {
  return element('td', { 'data-label': label, className }, content);
}

function build(list) {
  entries = list.filter((p) => p && typeof p.port_id === 'string').map((p) => {
    const dst = Array.isArray(p.dst_port) ? p.dst_port.join(', ') : '';
    const src = Array.isArray(p.src_port) ? p.src_port.join(', ') : '';
    const protocol = String(p.protocol || '').toUpperCase();
    const tr = element('tr', { 'data-port': p.port_id }, [
      cell(t('colName'), [element('span', { className: 'name' }, p.name || p.port_id),
        element('span', { className: 'id' }, p.port_id)]),
      cell(t('colDesc'), p.desc || ''),
      cell(t('colProtocol'), protocol, 'protocol'),
      cell(t('colDst'), dst || '–', 'ports'),
      cell(t('colSrc'), src || '–', 'ports'),
    ]);
    const haystack = [p.name, p.port_id, p.desc, p.protocol, dst, src].join(' ').toLowerCase();
    return { record: p, tr, haystack };
  });
  entries.sort(compare);
  $('#ports tbody').replaceChildren(...entries.map((e) => e.tr));
  applyFilter();
}

export function applyFilter() {
  const needle = $('#port-filter').value.trim().toLowerCase();
  let shown = 0;
  for (const entry of entries) {
    const match = !needle || entry.haystack.includes(needle);
    if (entry.tr.hidden === match) entry.tr.hidden = !match;
    if (match) shown += 1;
  }
  setText($('#port-count'), t('definitions', shown));
}

function updateSortHeaders() {
  for (const th of document.querySelectorAll('#ports th[data-sort]')) {
    th.setAttribute('aria-sort', th.dataset.sort === sort.key ? (sort.dir > 0 ? 'ascending' : 'descending') : 'none');
  }
}

export async function load() {
  const choice = $('#port-target').value;
  const params = {};
  if (choice === 'port_forward' || choice === 'traffic_control') params.target = [choice];
  if (choice === 'both') params.target = ['port_forward', 'traffic_control'];
  const data = await call('QIRO.Core.Service.PortInfo', 'load', params, state.lang);
  build((data && Array.isArray(data.port_info)) ? data.port_info : []);
}

export function setup(reload) {
  $('#port-target').addEventListener('change', reload);
  $('#port-filter').addEventListener('input', applyFilter);
  for (const th of document.querySelectorAll('#ports th[data-sort]')) {
    $('button', th).addEventListener('click', () => {
      sort = { key: th.dataset.sort, dir: sort.key === th.dataset.sort ? -sort.dir : 1 };
      updateSortHeaders();
      entries.sort(compare);
      $('#ports tbody').append(...entries.map((e) => e.tr));
    });
  }
  updateSortHeaders();
}

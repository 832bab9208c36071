// The service screens: services with their status and ports, the firewall's
// port definitions, and the firewall's target interface.
import { ApiError, call, hasToken, interfaces, setToken } from './api.js';
import { words } from './i18n.js';

const REFRESH_MS = 5000;
const $ = (selector) => document.querySelector(selector);

const state = {
  lang: sessionStorage.getItem('qiro-lang') || (navigator.language || 'en').slice(0, 2),
  services: [],
  ports: [],
  busy: false,
  timer: null,
};
if (!words[state.lang]) state.lang = 'en';

function t(key, ...args) {
  const word = words[state.lang][key] ?? words.en[key] ?? key;
  return typeof word === 'function' ? word(...args) : word;
}

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of [].concat(children)) {
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function applyWords() {
  document.documentElement.lang = state.lang;
  document.title = t('title');
  for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
  $('#select-all').setAttribute('aria-label', t('selectAll'));
  $('#lang').value = state.lang;
}

function errorText(error) {
  if (error instanceof ApiError) {
    const known = words[state.lang][`err${error.code}`];
    if (error.code === 'network') return t('errNetwork');
    return `${known ?? t('errOther')} (${error.code})`;
  }
  return `${t('errOther')} (${error.message})`;
}

function showMessage(text, kind = 'info') {
  const box = $('#message');
  box.textContent = text;
  box.className = `message ${kind}`;
  box.hidden = !text;
}

// Runs a request; a 401 asks for the token, anything else shows its meaning.
async function guarded(work) {
  try {
    return await work();
  } catch (error) {
    if (error instanceof ApiError && error.code === 401) {
      askForToken();
    } else {
      showMessage(errorText(error), 'error');
    }
    throw error;
  }
}

function askForToken() {
  stopRefresh();
  $('#signin').hidden = false;
  for (const panel of document.querySelectorAll('[role=tabpanel]')) panel.hidden = true;
  $('#token').focus();
}

// --- services ---------------------------------------------------------------

function portSummary(ports) {
  if (!Array.isArray(ports) || ports.length === 0) return t('none');
  return ports
    .map((p) => `${p.name} ${p.protocol.toUpperCase()} ${(p.dst_port || []).join(', ')}`.trim())
    .join('; ');
}

function selectedIds() {
  return [...document.querySelectorAll('#services tbody input:checked')].map((box) => box.value);
}

function updateButtons() {
  const none = selectedIds().length === 0 || state.busy;
  for (const id of ['#btn-start', '#btn-stop', '#btn-restart']) $(id).disabled = none;
}

function renderServices() {
  const selected = new Set(selectedIds());
  const body = $('#services tbody');
  body.replaceChildren();
  for (const service of state.services) {
    const extra = service.additional || {};
    const status = extra.status || 'unknown';
    const controllable = extra.allow_control !== false;
    const box = element('input', {
      type: 'checkbox', value: service.service_id, disabled: !controllable,
      checked: controllable && selected.has(service.service_id),
    });
    box.setAttribute('aria-label', `${t('select')} ${service.display_name ?? service.service_id}`);
    box.addEventListener('change', updateButtons);
    const name = element('td', {}, [
      element('span', { className: 'name' }, service.display_name ?? service.service_id),
      element('span', { className: 'id' }, service.service_id),
    ]);
    if (!controllable) name.append(element('span', { className: 'note' }, t('noControl')));
    const startup = 'enable' in service ? t(service.enable ? 'enabled' : 'disabled') : '';
    body.append(element('tr', { className: `service-row` }, [
      element('td', {}, box),
      name,
      element('td', {}, startup),
      element('td', {}, element('span', { className: `badge ${status}`, title: status }, t(`status_${status}`))),
      element('td', { className: 'ports' }, portSummary(extra.port_info)),
    ]));
    body.lastChild.dataset.service = service.service_id;
  }
  updateButtons();
}

async function loadServices() {
  const data = await guarded(() => call('QIRO.Core.Service', 'get',
    { additional: ['status', 'allow_control', 'port_info'] }, state.lang));
  state.services = (data && data.service) || [];
  renderServices();
}

function showFailures(detail) {
  const box = $('#failures');
  box.replaceChildren();
  const lists = [['start', 'failedStart'], ['stop', 'failedStop']];
  for (const [member, label] of lists) {
    const names = detail && Array.isArray(detail[member]) ? detail[member] : [];
    if (names.length === 0) continue;
    box.append(element('p', {}, [
      element('strong', {}, t(label)), ' ',
      names.map((n) => n || t('unnamed')).join(', '),
    ]));
  }
  box.hidden = box.childElementCount === 0;
}

async function control(action) {
  const ids = selectedIds();
  if (ids.length === 0) return;
  state.busy = true;
  updateButtons();
  $('#busy').hidden = false;
  $('#failures').hidden = true;
  showMessage('');
  try {
    await call('QIRO.Core.Service', 'control',
      { service: ids.map((id) => ({ service_id: id, action })) }, state.lang);
    showMessage(t('done'));
  } catch (error) {
    if (error instanceof ApiError && error.code === 2505) {
      showFailures(error.detail);
      showMessage(errorText(error), 'error');
    } else if (error instanceof ApiError && error.code === 401) {
      askForToken();
    } else {
      showMessage(errorText(error), 'error');
    }
  } finally {
    state.busy = false;
    $('#busy').hidden = true;
    try { await loadServices(); } catch (e) { /* shown already */ }
  }
}

function startRefresh() {
  stopRefresh();
  state.timer = setInterval(() => {
    if (!state.busy && !document.hidden && !$('#screen-services').hidden) {
      loadServices().catch(() => {});
    }
  }, REFRESH_MS);
}

function stopRefresh() {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
}

// --- port definitions -------------------------------------------------------

function renderPorts() {
  const needle = $('#port-filter').value.trim().toLowerCase();
  const body = $('#ports tbody');
  body.replaceChildren();
  let shown = 0;
  for (const p of state.ports) {
    const dst = (p.dst_port || []).join(', ');
    const src = (p.src_port || []).join(', ');
    const haystack = [p.name, p.port_id, p.desc, p.protocol, dst, src].join(' ').toLowerCase();
    if (needle && !haystack.includes(needle)) continue;
    shown += 1;
    const row = element('tr', {}, [
      element('td', {}, [element('span', { className: 'name' }, p.name),
        element('span', { className: 'id' }, p.port_id)]),
      element('td', {}, p.desc),
      element('td', {}, p.protocol.toUpperCase()),
      element('td', {}, dst || '–'),
      element('td', {}, src || '–'),
    ]);
    row.dataset.port = p.port_id;
    body.append(row);
  }
  $('#port-count').textContent = t('definitions', shown);
}

async function loadPorts() {
  const choice = $('#port-target').value;
  const params = {};
  if (choice === 'port_forward' || choice === 'traffic_control') params.target = [choice];
  if (choice === 'both') params.target = ['port_forward', 'traffic_control'];
  const data = await guarded(() => call('QIRO.Core.Service.PortInfo', 'load', params, state.lang));
  state.ports = (data && data.port_info) || [];
  renderPorts();
}

// --- firewall interface -----------------------------------------------------

async function loadInterface() {
  const [current, listed] = await guarded(() => Promise.all([
    call('QIRO.Core.Service.Conf', 'get', {}, state.lang),
    interfaces(),
  ]));
  const value = current.service_fw_target_interface;
  $('#current-interface').textContent = value === 'all' ? t('allInterfaces') : value;
  const choice = $('#interface-choice');
  choice.replaceChildren(element('option', { value: 'all' }, t('allInterfaces')));
  for (const entry of listed.interfaces || []) {
    if (typeof entry.id !== 'string') continue;
    const label = entry.status ? `${entry.id} (${entry.status})` : entry.id;
    choice.append(element('option', { value: entry.id }, label));
  }
  choice.value = value;
}

async function saveInterface(event) {
  event.preventDefault();
  const value = $('#interface-choice').value;
  try {
    await guarded(() => call('QIRO.Core.Service.Conf', 'set',
      { service_fw_target_interface: value }, state.lang));
    showMessage(t('saved'));
  } catch (e) { /* shown already */ }
  await loadInterface().catch(() => {});
}

// --- screens ----------------------------------------------------------------

const screens = {
  services: { tab: '#tab-services', panel: '#screen-services', load: loadServices },
  ports: { tab: '#tab-ports', panel: '#screen-ports', load: loadPorts },
  interface: { tab: '#tab-interface', panel: '#screen-interface', load: loadInterface },
};
let current = 'services';

async function show(name) {
  current = name;
  for (const [key, screen] of Object.entries(screens)) {
    $(screen.tab).setAttribute('aria-selected', String(key === name));
    $(screen.panel).hidden = key !== name;
  }
  showMessage('');
  try { await screens[name].load(); } catch (e) { /* shown already */ }
}

async function signedIn() {
  $('#signin').hidden = true;
  await show(current);
  startRefresh();
}

function main() {
  applyWords();
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.get('token')) {
    setToken(fragment.get('token'));
    history.replaceState(null, '', location.pathname + location.search);
  }
  $('#signin-form').addEventListener('submit', (event) => {
    event.preventDefault();
    setToken($('#token').value.trim());
    $('#token').value = '';
    signedIn();
  });
  for (const [name, screen] of Object.entries(screens)) {
    $(screen.tab).addEventListener('click', () => show(name));
  }
  $('.tabs').addEventListener('keydown', (event) => {
    const names = Object.keys(screens);
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    const next = names[(names.indexOf(current) + step + names.length) % names.length];
    show(next).then(() => $(screens[next].tab).focus());
  });
  $('#btn-start').addEventListener('click', () => control('start'));
  $('#btn-stop').addEventListener('click', () => control('stop'));
  $('#btn-restart').addEventListener('click', () => control('restart'));
  $('#select-all').addEventListener('change', (event) => {
    for (const box of document.querySelectorAll('#services tbody input:not(:disabled)')) {
      box.checked = event.target.checked;
    }
    updateButtons();
  });
  $('#port-target').addEventListener('change', () => loadPorts().catch(() => {}));
  $('#port-filter').addEventListener('input', renderPorts);
  $('#interface-form').addEventListener('submit', saveInterface);
  $('#lang').addEventListener('change', (event) => {
    state.lang = event.target.value;
    sessionStorage.setItem('qiro-lang', state.lang);
    applyWords();
    show(current);
  });
  if (hasToken()) signedIn(); else askForToken();
}

main();

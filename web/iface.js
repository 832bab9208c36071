// The firewall interface screen. A change is shown before it is made (which
// interface, and whether this page is reached through one the change leaves
// out), then made through the server's guarded change: the page proves that
// it still reaches the server and the administrator keeps the change, or the
// previous interface is set back, by the page at the deadline and by the
// server on its own should the page never get through again.
//
// The proof is a probe that the server answers on a connection it accepted
// after the change took effect. A firewall lets the connections it has let
// in go on, so an answer over the page's open keep-alive connections would
// prove nothing: the server ends those at the change, ends each probe's
// connection with its answer, and says whether the probe's connection is
// newer than the change. Until a probe says so, Keep is not offered.
import {
  ApiError, call, changeInterface, interfaces, keepInterface, pendingInterface, probeInterface,
  revertInterface,
} from './api.js';
import { $, errorText, formatNumber, element, openDialog, setText, showMessage, state, t } from './ui.js';

const PROBE_MS = 1000;  // between probes
const PROBE_TIMEOUT_MS = 3000;  // a connection a firewall drops in silence
// Probes that did not prove before the dialog says no new connection gets
// through: the first may come on a connection that was busy at the change.
const PROBES_BEFORE_VERDICT = 2;
const REVERT_TIMEOUT_MS = 5000;
let current = null;
let listed = [];
let onChanged = () => {};
// The change waiting for Keep as the server last told it, with the moment
// (by this page's clock) its time is up; the banner counts down to it.
let waiting = null;
let bannerTimer = null;
let dialogChange = null;  // the change_id this page's own keep dialog is running
const ownChanges = new Set();  // change_ids this page kept or set back itself

function keepSeconds() {
  // A shorter window can be chosen for a session (the browser tests do).
  const asked = parseInt(sessionStorage.getItem('qiro-keep-seconds') || '', 10);
  return Number.isInteger(asked) && asked >= 5 && asked <= 300 ? asked : 30;
}

const label = (id) => (id === 'all' ? t('allInterfaces') : id);

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Settles like `promise`, or rejects after `ms`.
function within(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new ApiError('network', null)), ms);
  })]).finally(() => clearTimeout(timer));
}

// --- the proof that this page still reaches the server ----------------------

// The change being proven: its id, whether a probe on a new connection was
// answered, and how many probes did not prove it.
let proof = { id: null, proven: false, tries: 0 };
const proofListeners = new Set();

// 'new' when the server answered on a connection opened after change `id`,
// 'old' when it answered on an older one, 'none' when no answer came.
async function probe(id) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PROBE_TIMEOUT_MS);
  try {
    const data = await probeInterface(abort.signal);
    return data && data.change_id === id && data.new_connection === true ? 'new' : 'old';
  } catch (e) {
    return 'none';
  } finally {
    clearTimeout(timer);
  }
}

async function proveLoop(current) {
  while (proof === current && !current.proven) {
    const result = await probe(current.id);
    if (proof !== current) return;
    if (result === 'new') current.proven = true;
    else current.tries += 1;
    for (const listener of proofListeners) listener(current);
    if (!current.proven) await sleep(PROBE_MS);
  }
}

// Starts proving change `id` (null: stops), unless it is being proven already.
function watchReach(id) {
  if (proof.id === id) return;
  proof = { id, proven: false, tries: 0 };
  if (id) proveLoop(proof);
  for (const listener of proofListeners) listener(proof);
}

function addressesOf(entry) {
  const out = [];
  for (const key of ['ipv4', 'ipv6', 'addresses', 'address']) {
    const value = entry[key];
    for (const item of [].concat(value ?? [])) {
      if (typeof item === 'string') out.push(item.split('/')[0].toLowerCase());
      else if (item && typeof item.address === 'string') out.push(item.address.split('/')[0].toLowerCase());
    }
  }
  return out;
}

// The interface whose address this page was opened with, when one is.
function pageInterface() {
  const host = location.hostname.replace(/^\[|\]$/g, '').toLowerCase();
  const match = listed.find((entry) => addressesOf(entry).includes(host));
  return match ? match.id : null;
}

function preview() {
  const choice = $('#interface-choice').value;
  const box = $('#interface-preview');
  const lines = [];
  let warn = false;
  if (choice === current) {
    lines.push(t('unchanged'));
  } else {
    lines.push(t('changeWhat', label(current), label(choice)));
    const through = pageInterface();
    if (through && choice !== 'all' && choice !== through) {
      lines.push(t('lockoutWarning', through));
      warn = true;
    } else if (through) {
      lines.push(t('reachedThrough', through));
    } else {
      lines.push(t('unknownPath'));
    }
  }
  box.replaceChildren(...lines.map((line) => element('p', {}, line)));
  box.className = `preview ${warn ? 'warn' : ''}`;
  $('#interface-save').disabled = choice === current;
}

export async function load() {
  const [conf, list] = await Promise.all([
    call('QIRO.Core.Service.Conf', 'get', {}, state.lang), interfaces()]);
  current = conf && typeof conf.service_fw_target_interface === 'string' ? conf.service_fw_target_interface : 'all';
  listed = (list && Array.isArray(list.interfaces) ? list.interfaces : [])
    .filter((entry) => entry && typeof entry.id === 'string');
  setText($('#current-interface'), label(current));
  const choice = $('#interface-choice');
  const keep = choice.value;
  choice.replaceChildren(element('option', { value: 'all' }, t('allInterfaces')),
    ...listed.map((entry) => element('option', { value: entry.id },
      entry.status ? `${entry.id} (${entry.status})` : entry.id)));
  choice.value = [...choice.options].some((o) => o.value === keep) && keep !== '' ? keep : current;
  if (choice.value === '') choice.value = current;
  // A viewer may look, not choose.
  choice.disabled = state.role === 'viewer';
  if (choice.disabled) choice.value = current;
  preview();
}

// Makes the change and runs the keep dialog until the change is kept or set
// back. Servers without the guarded change get the plain set, and the page
// alone sets the previous value back.
async function change(event) {
  event.preventDefault();
  const wanted = $('#interface-choice').value;
  if (wanted === current) return;
  const seconds = keepSeconds();
  let pending;
  try {
    try {
      pending = await changeInterface(wanted, seconds);
    } catch (e) {
      if (!(e instanceof ApiError && (e.code === 404 || e.code === 405))) throw e;
      await call('QIRO.Core.Service.Conf', 'set', { service_fw_target_interface: wanted }, state.lang);
      pending = { change_id: null, previous: current, interface: wanted, deadline_ms: Date.now() + seconds * 1000 };
    }
  } catch (e) {
    showMessage(errorText(e), 'error');
    return;
  }
  dialogChange = pending.change_id;
  ownChanges.add(pending.change_id);
  drawBanner();
  const outcome = await keepDialog(pending);
  dialogChange = null;
  if (outcome === 'keep') showMessage(t('kept'));
  await loadPending().catch(() => {});
  await load().catch(() => {});
  onChanged();
}

function keepDialog(pending) {
  const dialog = $('#keep-dialog');
  setText($('#keep-title', dialog), t('keepTitle'));
  setText($('#keep-ok', dialog), t('keep'));
  setText($('#keep-revert', dialog), t('revertNow'));
  setText($('#keep-what', dialog), t('changeWhat', label(pending.previous), label(pending.interface)));
  const keepButton = $('#keep-ok', dialog);
  // Offered only once a new connection has reached the server.
  keepButton.hidden = true;
  // The page gives up a second before the server would, so the two do not
  // race to set the same value back.
  const deadline = pending.deadline_ms - 1000;
  let settled = false;
  let timer = null;

  const tick = async () => {
    const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    setText($('#keep-countdown', dialog), t('keepText', formatNumber(left)));
    if (left === 0 && !settled) finish('revert');
  };
  const showReach = (p) => {
    if (settled || p.id !== pending.change_id) return;
    keepButton.hidden = !p.proven;
    if (p.proven) setText($('#keep-reach', dialog), t('reachable'));
    else if (p.tries >= PROBES_BEFORE_VERDICT) setText($('#keep-reach', dialog), t('unreachable'));
    else setText($('#keep-reach', dialog), t('reachChecking'));
  };

  let resolveOutcome;
  const outcome = new Promise((resolve) => { resolveOutcome = resolve; });
  async function finish(how) {
    if (settled) return;
    settled = true;
    clearInterval(timer);
    proofListeners.delete(showReach);
    if (how === 'keep') {
      try {
        if (pending.change_id) await keepInterface(pending.change_id);
      } catch (e) {
        // Not kept after all: the server sets it back at its deadline.
        showMessage(errorText(e), 'error');
        how = 'failed';
      }
    } else {
      try {
        if (pending.change_id) {
          // A page cut off gets no answer: the server sets it back itself.
          await within(revertInterface(pending.change_id), REVERT_TIMEOUT_MS).catch((e) => {
            // Already set back by the server (or a server without /revert).
            if (!(e instanceof ApiError && e.code === 404)) throw e;
            return call('QIRO.Core.Service.Conf', 'get', {}, state.lang).then((conf) => {
              if (conf.service_fw_target_interface !== pending.previous) {
                return call('QIRO.Core.Service.Conf', 'set', { service_fw_target_interface: pending.previous }, state.lang);
              }
              return null;
            });
          });
        } else {
          await call('QIRO.Core.Service.Conf', 'set', { service_fw_target_interface: pending.previous }, state.lang);
        }
        showMessage(t('reverted', label(pending.previous)));
      } catch (e) {
        showMessage(t('revertFailed'), 'error');
      }
    }
    if (dialog.open) dialog.close(how);
    resolveOutcome(how);
  }

  keepButton.onclick = () => finish('keep');
  $('#keep-revert', dialog).onclick = () => finish('revert');
  // Escape means "not this change".
  dialog.oncancel = (event) => { event.preventDefault(); finish('revert'); };
  tick();
  timer = setInterval(() => { tick(); }, 1000);
  proofListeners.add(showReach);
  watchReach(pending.change_id);
  showReach(proof);
  openDialog(dialog, '#keep-revert');
  return outcome;
}

// --- the change waiting, in every open page ---------------------------------

function drawBanner() {
  const banner = $('#pending-change');
  // The page that made the change shows its own dialog instead.
  const show = waiting !== null && waiting.change_id !== dialogChange;
  banner.hidden = !show;
  if (!show) return;
  const left = Math.max(0, Math.ceil((waiting.until - Date.now()) / 1000));
  setText($('#pending-text'), t('pendingText', label(waiting.previous), label(waiting.interface), formatNumber(left)));
  // Keep only once this page has reached the server on a new connection.
  const proven = proof.id === waiting.change_id && proof.proven;
  $('#pending-keep').disabled = left === 0 || !proven;
  $('#pending-revert').disabled = left === 0;
  if (left === 0) {
    // The server sets it back now; what it did arrives as an event.
    clearInterval(bannerTimer);
    bannerTimer = null;
    setTimeout(() => { loadPending().catch(() => {}); }, 1500);
  }
}

// Asks the server which change waits; servers without the guarded change
// have none to offer.
export async function loadPending() {
  let data;
  try {
    data = await pendingInterface();
  } catch (e) {
    if (e instanceof ApiError && (e.code === 404 || e.code === 405)) data = { pending: null };
    else throw e;
  }
  const p = data && data.pending && typeof data.pending === 'object' ? data.pending : null;
  waiting = p && typeof p.change_id === 'string'
    ? { ...p, until: Date.now() + (Number.isFinite(p.remaining_ms) ? p.remaining_ms : 0) } : null;
  clearInterval(bannerTimer);
  bannerTimer = waiting ? setInterval(drawBanner, 1000) : null;
  watchReach(waiting ? waiting.change_id : null);
  drawBanner();
}

async function bannerAction(how) {
  if (!waiting) return;
  const { change_id: id, previous, interface: chosen } = waiting;
  ownChanges.add(id);
  try {
    if (how === 'keep') {
      await keepInterface(id);
      showMessage(t('kept'));
    } else {
      await revertInterface(id);
      showMessage(t('reverted', label(previous)));
    }
  } catch (e) {
    showMessage(errorText(e), 'error');
  }
  await loadPending().catch(() => {});
  if (current !== null) await load().catch(() => {});
  onChanged(chosen);
}

// What the server records of a guarded change, as it happens: the banner
// follows, and a change set back by the server itself is announced.
export function onActivity(entry) {
  if (!entry || entry.api !== 'webapi' || typeof entry.method !== 'string' ||
      !entry.method.startsWith('interface-change')) return;
  const request = entry.request && typeof entry.request === 'object' ? entry.request : {};
  if (entry.method === 'interface-change/revert' && entry.role === 'server' && entry.outcome === 'success') {
    const reason = request.reason === 'start' ? 'revertedAtStart' : 'revertedByServer';
    showMessage(t(reason, label(request.previous || 'all')));
  } else if (entry.method === 'interface-change/keep' && entry.outcome === 'success' &&
             !ownChanges.has(request.change_id)) {
    showMessage(t('keptElsewhere', label(request.interface || '')));
  }
  loadPending().catch(() => {});
  if (current !== null) load().catch(() => {});
}

export function relabel() {
  if (current !== null) { setText($('#current-interface'), label(current)); preview(); }
  drawBanner();
}

export function setup(changed) {
  onChanged = changed;
  proofListeners.add(() => { if (waiting) drawBanner(); });
  $('#interface-choice').addEventListener('change', preview);
  $('#interface-form').addEventListener('submit', change);
  $('#pending-keep').addEventListener('click', () => bannerAction('keep'));
  $('#pending-revert').addEventListener('click', () => bannerAction('revert'));
}

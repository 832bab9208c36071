// The activity screen: what was asked of the server, newest first, from
// /webapi/activity, with entries pushed by the event stream added on top.
import { activity } from './api.js';
import { $, element, formatDateTime, t } from './ui.js';

const LIMIT = 100;
let entries = [];

const ifaceLabel = (id) => (id === 'all' ? t('allInterfaces') : String(id ?? '?'));

// A guarded interface change as a sentence: "eth0 → eth1, kept by admin from
// 127.0.0.1", "…, set back by the server at the deadline".
function interfaceSentence(entry, request) {
  const from = ifaceLabel(request.previous);
  const to = ifaceLabel(request.interface);
  const who = entry.role === 'server' ? t('actByServer', request.reason)
    : t('actByWho', entry.role ?? '?', entry.client);
  const kind = { 'interface-change': 'actChange', 'interface-change/keep': 'actKept', 'interface-change/revert': 'actRevert' }[entry.method];
  if (!kind || request.previous === undefined) return null;
  return `${t(kind, from, to)} ${who}`;
}

function requestText(entry) {
  const what = `${entry.api || ''} ${entry.method || ''}`.trim();
  const request = entry.request && typeof entry.request === 'object' ? entry.request : {};
  if (entry.api === 'webapi') {
    const sentence = interfaceSentence(entry, request);
    if (sentence) return sentence;
  }
  if (entry.api === 'QIRO.Core.Service.StartSetting' && typeof request.service_id === 'string') {
    return t('actStartSetting', request.service_id, request.start_at_boot === true);
  }
  if (Array.isArray(request.service)) {
    const parts = request.service.filter((s) => s && typeof s === 'object')
      .map((s) => `${s.action ?? '?'} ${s.service_id ?? '?'}`);
    return `${what}: ${parts.join(', ')}`;
  }
  const keys = Object.keys(request);
  return keys.length ? `${what}: ${JSON.stringify(request)}` : what;
}

function whoText(entry) {
  if (entry.role === 'command-line') return t('actCommandLine', typeof entry.user === 'string' ? entry.user : '');
  if (entry.role === 'server') return t('server');
  // A person signed in with their account is named; a token stays "token".
  const user = typeof entry.user === 'string' && entry.user ? `${entry.user}, ` : '';
  return `${user}${entry.client ?? '?'} (${entry.role ?? '?'})`;
}

function render() {
  const body = $('#activity tbody');
  if (entries.length === 0) {
    body.replaceChildren(element('tr', {}, element('td', { colSpan: 4 }, t('noActivity'))));
    return;
  }
  body.replaceChildren(...entries.map((entry) => {
    const when = typeof entry.time === 'string' ? new Date(entry.time) : null;
    const outcome = typeof entry.outcome === 'string' ? entry.outcome : 'unknown';
    const failed = Array.isArray(entry.failed) && entry.failed.length ? ` (${entry.failed.join(', ')})` : '';
    const code = Number.isInteger(entry.code) ? ` ${entry.code}` : '';
    return element('tr', {}, [
      element('td', { 'data-label': t('activityTime') }, when && !Number.isNaN(when.getTime()) ? formatDateTime(when) : '–'),
      element('td', { 'data-label': t('activityWho') }, whoText(entry)),
      element('td', { 'data-label': t('activityRequest'), className: 'ports' }, requestText(entry)),
      element('td', { 'data-label': t('activityOutcome') },
        element('span', { className: `outcome ${outcome}` }, `${t(`outcome_${outcome}`)}${code}${failed}`)),
    ]);
  }));
}

export async function load() {
  const data = await activity(LIMIT);
  entries = data && Array.isArray(data.entries) ? data.entries.filter((e) => e && typeof e === 'object') : [];
  render();
}

export function add(entry) {
  if (!entry || typeof entry !== 'object') return;
  entries = [entry, ...entries].slice(0, LIMIT);
  if (!$('#screen-activity').hidden) render();
}

export function relabel() { render(); }

// The activity screen: what was asked of the server, newest first, from
// /webapi/activity, with entries pushed by the event stream added on top.
import { activity } from './api.js';
import { $, element, formatDateTime, t } from './ui.js';

const LIMIT = 100;
let entries = [];

function requestText(entry) {
  const what = `${entry.api || ''} ${entry.method || ''}`.trim();
  const request = entry.request && typeof entry.request === 'object' ? entry.request : {};
  if (Array.isArray(request.service)) {
    const parts = request.service.filter((s) => s && typeof s === 'object')
      .map((s) => `${s.action ?? '?'} ${s.service_id ?? '?'}`);
    return `${what}: ${parts.join(', ')}`;
  }
  const keys = Object.keys(request);
  return keys.length ? `${what}: ${JSON.stringify(request)}` : what;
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
      element('td', { 'data-label': t('activityWho') }, `${entry.client ?? '?'} (${entry.role ?? '?'})`),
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

// What every screen shares: the page's state, words in the chosen language,
// number and time formats, building elements, the message line, and the
// modal dialogs (native <dialog>: focus stays inside, Escape closes).
import { ApiError } from './api.js';
import { words } from './i18n.js';

export const $ = (selector, scope = document) => scope.querySelector(selector);

function initialLanguage() {
  const saved = localStorage.getItem('qiro-lang');
  if (saved && words[saved]) return saved;
  const browser = (navigator.language || 'en').slice(0, 2);
  return words[browser] ? browser : 'en';
}

export const state = {
  lang: initialLanguage(),
  role: 'admin',
  // The appliance root the server serves, once a signed-in request told it.
  root: sessionStorage.getItem('qiro-root') || '',
};

export function setRoot(root) {
  state.root = typeof root === 'string' ? root : '';
  if (state.root) sessionStorage.setItem('qiro-root', state.root);
}

// The command that prints a fresh sign-in address for this server: its root
// (when known) and the address this page reached it at.
export function signinCommand() {
  const root = state.root || t('rootPlaceholder');
  const listen = location.host && location.host !== '127.0.0.1:5080' ? ` --listen ${location.host}` : '';
  return `qiro-webapi signin --root ${root}${listen}`;
}

export function setLanguage(lang) {
  if (!words[lang]) return;
  state.lang = lang;
  localStorage.setItem('qiro-lang', lang);
}

export function formatNumber(n) {
  return new Intl.NumberFormat(state.lang).format(n);
}

export function formatTime(date) {
  return new Intl.DateTimeFormat(state.lang, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(date);
}

export function formatDateTime(date) {
  return new Intl.DateTimeFormat(state.lang, { dateStyle: 'medium', timeStyle: 'medium' }).format(date);
}

export function formatDuration(seconds) {
  const units = [['day', 86400], ['hour', 3600], ['minute', 60], ['second', 1]];
  const parts = [];
  let rest = Math.max(0, Math.floor(seconds));
  for (const [unit, size] of units) {
    const n = Math.floor(rest / size);
    rest -= n * size;
    if (n > 0 || (unit === 'second' && parts.length === 0)) {
      parts.push(new Intl.NumberFormat(state.lang, { style: 'unit', unit, unitDisplay: 'long' }).format(n));
    }
    if (parts.length === 2) break;
  }
  return parts.join(' ');
}

// A word of the page; a word that is a function gets `args` and the number format.
export function t(key, ...args) {
  const word = words[state.lang][key] ?? words.en[key] ?? key;
  return typeof word === 'function' ? word(...args, formatNumber) : word;
}

export function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key.startsWith('aria-') || key.startsWith('data-') || key === 'role') node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of [].concat(children)) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Sets a node's text only when it differs, so an unchanged refresh touches
// nothing (no relayout, no screen-reader chatter).
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// The server's texts the page knows, as patterns: each becomes a sentence of
// the page's language, with what the text names filled in. The server's
// sign-in hint (the command with a DIR to fill in) is replaced by the command
// for this server.
const HINT = /;\s*run `qiro-webapi signin[^`]*`.*$/;
const DETAILS = [
  [/^session expired$/, () => t('sessionExpired', signinCommand())],
  [/^sign-in code already used$/, () => t('codeUsed', signinCommand())],
  [/^sign-in code expired$/, () => t('codeExpired', signinCommand())],
  [/^sign-in code not valid for this server$/, () => t('codeInvalid', signinCommand())],
  [/^too many sign-ins in the last 10 minutes$/, () => t('codeTooMany')],
  [/^not authenticated$/, () => t('notAuthenticated')],
  [/^unknown service: (.+)$/, (m) => t('dUnknownService', m[1])],
  [/^(\S+) may not be controlled by users$/, (m) => t('dNotControllable', m[1])],
  [/^(\S+) is switched through the NTP configuration$/, (m) => t('dNtp', m[1])],
  [/^(\S+) takes no start or stop action$/, (m) => t('dNoAction', m[1])],
  [/^(\S+) starts with the system whenever it runs$/, (m) => t('dFixed', m[1])],
  [/^the start setting of (\S+) could not be changed$/, (m) => t('dStartSetting', m[1])],
  [/^the (?:supervision record|log) of (\S+) could not be read$/, (m) => t('dRead', m[1])],
  [/^only an admin may change the interface$/, () => t('err403')],
  [/changes state; the viewer role may only look$/, () => t('err403')],
  [/^no such (?:api|method|version)/i, () => t('err404')],
];

// A server's detail in the page's language; English details the page does
// not know are shown as they are only on an English page.
export function localDetail(detail) {
  if (typeof detail !== 'string' || !detail) return '';
  const text = detail.replace(HINT, '');
  for (const [pattern, make] of DETAILS) {
    const match = text.match(pattern);
    if (match) return make(match);
  }
  return state.lang === 'en' ? detail.replace(/`/g, '') : '';
}

export function errorText(error) {
  if (error instanceof ApiError) {
    if (error.code === 'network') return t('errNetwork');
    const known = words[state.lang][`err${error.code}`];
    const detail = localDetail(error.detail);
    return `${known ?? t('errOther')} (${error.code})${detail ? ` ${detail}` : ''}`;
  }
  return `${t('errOther')} (${error && error.message})`;
}

export function showMessage(text, kind = 'info') {
  const box = $('#message');
  box.textContent = text;
  box.className = `message ${kind}`;
  box.hidden = !text;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Tab and Shift+Tab go round the dialog's own controls; a modal dialog alone
// would let focus leave for the browser's address bar.
function trapFocus(dialog) {
  if (dialog.dataset.trapped) return;
  dialog.dataset.trapped = 'yes';
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    const items = [...dialog.querySelectorAll(FOCUSABLE)].filter((node) => node.offsetParent !== null);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });
}

// Opens `dialog` modally and resolves with the value of the button that
// closed it ("" for Escape). Focus goes back where it was.
export function openDialog(dialog, focusSelector) {
  const before = document.activeElement;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      if (before && before.isConnected && typeof before.focus === 'function') before.focus();
      resolve(dialog.returnValue);
    }, { once: true });
    dialog.returnValue = '';
    dialog.showModal();
    trapFocus(dialog);
    const first = focusSelector ? $(focusSelector, dialog) : null;
    if (first) first.focus();
  });
}

// Asks before a stop or restart. `items` are the lines listed (display
// names, and what is known of their clients). True when confirmed.
export async function confirmAction({ title, text, items, confirmLabel }) {
  const dialog = $('#confirm-dialog');
  setText($('#confirm-title', dialog), title);
  setText($('#confirm-text', dialog), text);
  $('#confirm-list', dialog).replaceChildren(...items.map((item) => element('li', {}, item)));
  setText($('#confirm-ok', dialog), confirmLabel);
  setText($('#confirm-cancel', dialog), t('cancel'));
  return (await openDialog(dialog, '#confirm-cancel')) === 'ok';
}

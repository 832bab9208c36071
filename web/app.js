// The service screens: signing in, the tabs, keeping the data current (the
// server's event stream when it has one, else polling every 5 s), and the
// words of the chosen language. The screens themselves are in services.js,
// ports.js, iface.js and activity.js.
import {
  ApiError, call, endSession, hasToken, onBusy, readEvents, session, setToken, signInWithCode,
  signInWithPassword,
} from './api.js';
import * as activity from './activity.js';
import * as iface from './iface.js';
import * as ports from './ports.js';
import * as services from './services.js';
import {
  $, errorText, formatTime, localDetail, setLanguage, setRoot, setText, showMessage, signinCommand, state, t,
} from './ui.js';

const REFRESH_MS = 5000;
const RECONNECT_MS = 5000;

const screens = {
  services: { tab: '#tab-services', panel: '#screen-services', load: services.load },
  ports: { tab: '#tab-ports', panel: '#screen-ports', load: ports.load },
  interface: { tab: '#tab-interface', panel: '#screen-interface', load: iface.load },
  activity: { tab: '#tab-activity', panel: '#screen-activity', load: activity.load },
};
let current = 'services';
let signedInNow = false;
let pollTimer = null;
let stream = null;  // { abort: AbortController, live: bool }
let lastEventId = '';
let typedToken = false;  // the token being tried was typed in just now

function applyWords() {
  document.documentElement.lang = state.lang;
  document.title = t('title');
  for (const node of document.querySelectorAll('[data-t]')) setText(node, t(node.dataset.t));
  for (const node of document.querySelectorAll('[data-t-label]')) node.setAttribute('aria-label', t(node.dataset.tLabel));
  for (const node of document.querySelectorAll('[data-t-placeholder]')) node.placeholder = t(node.dataset.tPlaceholder);
  $('#lang').value = state.lang;
  services.relabel();
  iface.relabel();
  activity.relabel();
  showFreshness();
}

// --- freshness ----------------------------------------------------------------

let updatedAt = null;
let stale = false;

function showFreshness() {
  const text = updatedAt ? t('updated', formatTime(updatedAt)) : '';
  setText($('#updated'), text);
  // The exact moment, for a tooltip and for tests: the text shows seconds only.
  if (updatedAt) $('#updated').dataset.at = updatedAt.toISOString();
  $('#stale').hidden = !stale;
  setText($('#stale'), t('stale'));
  setText($('#mode'), stream && stream.live ? t('live') : updatedAt ? t('polling') : '');
}

function markFresh() {
  updatedAt = new Date();
  stale = false;
  showFreshness();
}

// Loads a screen's data. A 401 asks for the token again; any other failure
// keeps the last data on screen, marked stale.
async function refresh(name = current) {
  try {
    await screens[name].load();
    markFresh();
    return true;
  } catch (error) {
    if (error instanceof ApiError && error.code === 401) {
      askForToken(error, { lost: true });
    } else {
      stale = true;
      showFreshness();
      showMessage(errorText(error), 'error');
    }
    return false;
  }
}

function startPolling() {
  stopPolling();
  pollTimer = setInterval(() => {
    if (document.hidden || !signedInNow) return;
    if (current === 'services' || (current === 'activity' && !(stream && stream.live))) {
      if (!(stream && stream.live)) refresh();
    }
  }, REFRESH_MS);
}

function stopPolling() {
  if (pollTimer) clearInterval(pollTimer);
  pollTimer = null;
}

// --- the event stream -------------------------------------------------------

// A pushed record is in the server's own language, one for every page; the
// row takes the service's record as this page asks for it, in its language.
// A service the listing no longer has is left to a whole refresh.
async function reloadService(id) {
  try {
    const data = await call('QIRO.Core.Service', 'get',
      { service_id: [id], additional: ['status', 'allow_control', 'port_info'] }, state.lang);
    const record = data && Array.isArray(data.service)
      ? data.service.find((s) => s.service_id === id) : null;
    if (record) {
      services.updateOne(record);
      markFresh();
    } else {
      refresh();
    }
  } catch {
    refresh();
  }
}

function onEvent(type, data, id) {
  if (id) lastEventId = id;
  if (type === 'service' && data && data.record) {
    const serviceId = data.record.service_id ?? data.service_id;
    if (typeof serviceId === 'string') reloadService(serviceId);
  } else if (type === 'interface') {
    if (current === 'interface') refresh('interface');
    iface.loadPending().catch(() => {});
  } else if (type === 'activity') {
    activity.add(data);
    iface.onActivity(data);
  } else if (type === 'resync') {
    refresh();
  }
}

async function connectEvents() {
  if (stream) return;
  const abort = new AbortController();
  stream = { abort, live: false };
  const mine = stream;
  try {
    lastEventId = await readEvents(lastEventId, onEvent, () => {
      mine.live = true;
      showFreshness();
      // Whatever happened while the stream was down is read once.
      refresh();
      iface.loadPending().catch(() => {});
    }, abort.signal) || lastEventId;
  } catch (error) {
    if (error instanceof ApiError && error.code === 404) {
      // No stream on this server: polling it is, for good.
      stream = { abort, live: false, gone: true };
      showFreshness();
      return;
    }
    if (error instanceof ApiError && error.code === 401) {
      stream = null;
      return;
    }
  }
  if (stream !== mine || !signedInNow) return;
  stream = null;
  showFreshness();
  setTimeout(() => { if (signedInNow) connectEvents(); }, RECONNECT_MS);
}

function disconnectEvents() {
  if (stream && stream.abort) stream.abort.abort();
  stream = null;
}

// --- tabs ---------------------------------------------------------------------

async function show(name, { focus = false } = {}) {
  if (!signedInNow) return;
  current = name;
  for (const [key, screen] of Object.entries(screens)) {
    const tab = $(screen.tab);
    tab.setAttribute('aria-selected', String(key === name));
    tab.tabIndex = key === name ? 0 : -1;
    $(screen.panel).hidden = key !== name;
  }
  if (focus) $(screens[name].tab).focus();
  showMessage('');
  await refresh(name);
}

function setTabsActive(active) {
  for (const screen of Object.values(screens)) {
    const tab = $(screen.tab);
    tab.disabled = !active;
    if (!active) tab.setAttribute('aria-selected', 'false');
  }
}

// --- signing in ------------------------------------------------------------

function signinError(text) {
  const box = $('#signin-error');
  box.textContent = text;
  box.hidden = !text;
}

// Shows the token form; `reason` (an ApiError, or a text) says why. `lost`:
// the page was signed in and the server stopped taking its token (a restart,
// or the session's end), which is not the user's mistake.
function askForToken(reason, { lost = false } = {}) {
  signedInNow = false;
  setToken('');
  stopPolling();
  disconnectEvents();
  setTabsActive(false);
  for (const panel of document.querySelectorAll('[role=tabpanel]')) panel.hidden = true;
  $('#signout').hidden = true;
  $('#whoami').hidden = true;
  $('#signin').hidden = false;
  showMessage('');
  $('#pending-change').hidden = true;
  if (reason instanceof ApiError) {
    const detail = typeof reason.detail === 'string' ? reason.detail : '';
    if (detail.startsWith('session expired')) signinError(localDetail(detail));
    else signinError(lost ? t('sessionLost', signinCommand()) : t('tokenRefused'));
  } else if (typeof reason === 'string') {
    signinError(reason);
  }
  $('#user').focus();
}

// The header names the person signed in (a password sign-in), with the role.
function showWhoAmI() {
  const box = $('#whoami');
  box.textContent = state.user
    ? t('signedInAs', state.user, t(state.role === 'viewer' ? 'roleViewer' : 'roleAdmin'))
    : '';
  box.hidden = !state.user;
}

async function signedIn() {
  try {
    const info = await session();
    state.role = info && info.role === 'viewer' ? 'viewer' : 'admin';
    // A token file's token is "token", no person to name.
    state.user = info && typeof info.user === 'string' && info.user !== 'token' ? info.user : '';
    if (info && typeof info.root === 'string') setRoot(info.root);
  } catch (error) {
    if (error instanceof ApiError && error.code === 401) {
      setToken('');
      // A token kept from before (a reload) that the server no longer takes.
      askForToken(error, { lost: !typedToken });
      return;
    }
    state.role = 'admin';  // a server without sessions knows only the admin token
  }
  document.body.classList.toggle('viewer', state.role === 'viewer');
  $('#viewer-note').hidden = state.role !== 'viewer';
  signedInNow = true;
  signinError('');
  $('#signin').hidden = true;
  $('#signout').hidden = false;
  showWhoAmI();
  setTabsActive(true);
  // The activity tab is there when the server keeps an activity log.
  $('#tab-activity').hidden = true;
  activity.load().then(() => { $('#tab-activity').hidden = false; }).catch(() => {});
  iface.loadPending().catch(() => {});
  await show(current);
  if (!signedInNow) return;
  startPolling();
  connectEvents();
}

async function signInFromFragment() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const code = fragment.get('code');
  const token = fragment.get('token');
  if (!code && !token) return;
  // The code or token must not stay in the address bar or the history.
  history.replaceState(null, '', location.pathname + location.search);
  if (token) {
    setToken(token);
    typedToken = true;  // as good as typed: a refusal is about this token
    return;
  }
  try {
    const data = await signInWithCode(code);
    if (data && typeof data.token === 'string') setToken(data.token);
  } catch (error) {
    setToken('');
    if (error instanceof ApiError && error.code === 404) signinError(t('codeUnsupported'));
    else signinError(localDetail(error instanceof ApiError ? error.detail : '') || errorText(error));
  }
}

async function main() {
  applyWords();
  onBusy((count) => { $('#busy').hidden = count === 0; });
  setTabsActive(false);

  $('#signin-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const value = $('#token').value.trim();
    if (!value) return;
    setToken(value);
    $('#token').value = '';
    signinError('');
    typedToken = true;
    await signedIn();
    typedToken = false;
  });
  $('#password-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const user = $('#user').value.trim();
    const password = $('#password').value;
    if (!user || !password) return;
    $('#password').value = '';
    signinError('');
    try {
      const data = await signInWithPassword(user, password);
      if (data && typeof data.token === 'string') setToken(data.token);
    } catch (error) {
      signinError(localDetail(error instanceof ApiError ? error.detail : '') || errorText(error));
      $('#password').focus();
      return;
    }
    typedToken = true;
    await signedIn();
    typedToken = false;
  });
  $('#signout').addEventListener('click', async () => {
    await endSession();
    askForToken(t('signedOut'));
    $('#signin-error').className = 'message';
  });
  for (const [name, screen] of Object.entries(screens)) {
    $(screen.tab).addEventListener('click', () => show(name));
  }
  $('.tabs').addEventListener('keydown', (event) => {
    const names = Object.keys(screens).filter((n) => !$(screens[n].tab).hidden);
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    let next = null;
    if (step) next = names[(names.indexOf(current) + step + names.length) % names.length];
    if (event.key === 'Home') next = names[0];
    if (event.key === 'End') next = names[names.length - 1];
    if (!next) return;
    event.preventDefault();
    show(next, { focus: true });
  });
  services.setup((error) => {
    if (error) showMessage(errorText(error), 'error');
    refresh('services');
  });
  ports.setup(() => refresh('ports'));
  iface.setup(() => {});
  $('#lang').addEventListener('change', async (event) => {
    setLanguage(event.target.value);
    applyWords();
    if (signedInNow) {
      showWhoAmI();
      await refresh(current);
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && signedInNow && !(stream && stream.live)) refresh();
  });

  await signInFromFragment();
  if (hasToken()) await signedIn();
  else askForToken($('#signin-error').textContent || null);
  typedToken = false;
}

main();

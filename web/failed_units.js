// A notice on the Services tab of the units that failed on this machine but
// that the server does not manage (a daemon that failed at boot and is not
// in the registry), with how to add one. The server lists them at
// /host/failed-units; a server that does not shows no notice.
import { failedUnits } from './api.js';
import { $, element, state } from './ui.js';

const words = {
  en: {
    title: (n) => (n === 1 ? 'A unit that this page does not manage has failed:'
      : `${n} units that this page does not manage have failed:`),
    how: 'To manage one here, add it to the registry (usr/qiro/services.json of the root) and to the polkit rule, as README.md\'s "On a Debian server" says; meanwhile see systemctl status NAME.',
  },
  de: {
    title: (n) => (n === 1 ? 'Eine Unit, die diese Seite nicht verwaltet, ist fehlgeschlagen:'
      : `${n} Units, die diese Seite nicht verwaltet, sind fehlgeschlagen:`),
    how: 'Um eine hier zu verwalten, tragen Sie sie in die Registry (usr/qiro/services.json der Root) und in die polkit-Regel ein, wie es README.md unter „On a Debian server“ beschreibt; bis dahin zeigt systemctl status NAME mehr.',
  },
};

let units = [];

function word(key, ...args) {
  const w = (words[state.lang] || words.en)[key];
  return typeof w === 'function' ? w(...args) : w;
}

function render() {
  let notice = $('#failed-units');
  if (units.length === 0) {
    if (notice) notice.hidden = true;
    return;
  }
  if (!notice) {
    notice = element('div', { id: 'failed-units', className: 'message error', role: 'status' });
    const panel = $('#screen-services');
    panel.insertBefore(notice, panel.firstChild);
  }
  notice.replaceChildren(
    element('p', {}, [word('title', units.length)]),
    element('ul', {}, units.map((unit) => element('li', {}, [element('code', {}, [unit])]))),
    element('p', { className: 'hint' }, [word('how')]));
  notice.hidden = false;
}

export async function load() {
  try {
    const data = await failedUnits();
    units = data && Array.isArray(data.units) ? data.units.filter((u) => typeof u === 'string') : [];
  } catch (e) {
    units = [];
  }
  render();
}

export function relabel() { render(); }

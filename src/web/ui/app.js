// The page's shell: the lookup box on top, the views below, and the URL as
// the one place a view's state lives, so that a link pasted into a ticket
// opens the same view and back/forward walk the views.
import * as overview from './overview.js';
import * as lookup from './lookup.js';
import * as browse from './browse.js';
import * as search from './search.js';
import * as diff from './diff.js';
import * as invalid from './invalid.js';
import * as changes from './changes.js';
import {checkTarget} from './format.js';

const VIEWS = {overview, lookup, browse, search, diff, invalid, changes};

const main = document.getElementById('view');
const form = document.getElementById('lookup');
const box = document.getElementById('q');
const rib = document.getElementById('q-rib');
const boxError = document.getElementById('q-error');

let current = null;

function params() {
  return new URLSearchParams(location.search);
}

function viewName(p) {
  const v = p.get('view');
  if (VIEWS[v]) return v;
  return p.get('q') ? 'lookup' : 'overview';
}

const app = {
  // Shows a new state: a new history entry unless `replace`.
  go(p, replace = false) {
    const url = '?' + p.toString();
    if (replace) history.replaceState(null, '', url);
    else history.pushState(null, '', url);
    render();
  },
  // Records state that the view already shows (an opened row): the URL
  // changes, nothing is drawn again.
  note(p) {
    history.replaceState(null, '', '?' + p.toString());
  },
  lookupError(msg) {
    boxError.textContent = msg || '';
    box.setAttribute('aria-invalid', msg ? 'true' : 'false');
  },
  title(text) {
    document.title = text ? text + ' · orvalis-vizo' : 'orvalis-vizo';
  },
};

function render() {
  const p = params();
  const name = viewName(p);
  if (current && current.stop) current.stop();
  app.lookupError('');
  for (const a of document.querySelectorAll('nav.views a')) {
    if (a.dataset.view === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (name === 'lookup') {
    box.value = p.get('q') || '';
    rib.value = p.get('rib') || 'loc-rib';
  }
  main.replaceChildren();
  current = VIEWS[name].show(main, p, app) || null;
}

form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const q = box.value.trim();
  const msg = checkTarget(q);
  if (msg) {
    app.lookupError(msg);
    box.focus();
    return;
  }
  app.go(new URLSearchParams({view: 'lookup', q, rib: rib.value}));
});

// Links between views stay in the page; a modified click (new tab) does not.
document.addEventListener('click', (ev) => {
  const a = ev.target.closest('a[href^="?"]');
  if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey ||
      ev.altKey) {
    return;
  }
  ev.preventDefault();
  app.go(new URL(a.href).searchParams);
  main.focus({preventScroll: true});
});

// "/" jumps to the lookup box from anywhere but a text field.
document.addEventListener('keydown', (ev) => {
  if (ev.key !== '/' || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const t = ev.target;
  if (t.closest && t.closest('input, textarea, select')) return;
  ev.preventDefault();
  box.focus();
  box.select();
});

window.addEventListener('popstate', render);
render();

// The invalid routes are a view only where the daemon validates: /v1/rpki
// exists only then.
fetch('/v1/rpki', {headers: {Accept: 'application/json'}}).then((res) => {
  if (res.ok) document.querySelector('nav.views a[data-view="invalid"]').hidden = false;
}).catch(() => {});

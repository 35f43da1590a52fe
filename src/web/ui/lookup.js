// One address or prefix on every vantage, side by side: each vantage's
// matched prefix and best path at once, the fields where they disagree
// marked, and each vantage's full path list on request.
import {h, badge, errorText, rawToggle, viewLink, measure} from './dom.js';
import {get, seg} from './api.js';
import {afiName, checkTarget} from './format.js';
import {FIELDS, pathTable, rpkiBadge, timeText} from './paths.js';
import {historyPanel} from './history.js';

const COMPARED = [['matched', 'Matched prefix', (a) => a.matched]].concat(
    FIELDS.map(([key, label]) => [key, label, (a) => (a.best ? a.best[key] : undefined)]));

// "Next hop" -> "next hop", but "AS path" and "MED" keep their capitals.
function lowerFirst(label) {
  return /^[A-Z][a-z]/.test(label) ? label[0].toLowerCase() + label.slice(1) : label;
}

// The compared fields whose values are not the same on every vantage that
// found a route.
export function differingFields(answers) {
  const found = answers.filter((a) => a.found);
  const out = new Set();
  for (const [key, , value] of COMPARED) {
    if (new Set(found.map((a) => JSON.stringify(value(a)))).size > 1) out.add(key);
  }
  return out;
}

function card(a, fan, differs, params, app) {
  const rib = fan.rib;
  const head = h('h2', null, h('span', {class: 'vantage-id'}, a.id), ' ',
      a.stale ? badge('stale', 'warn', 'the feed stopped; this answer may be out of date') : null,
      a.found ? null : badge('no route', 'muted', 'no covering prefix in this table'));
  const el = h('article', {class: 'card' + (a.found ? '' : ' not-found'), 'data-vantage': a.id},
      head);
  if (!a.found) {
    el.append(h('p', {class: 'muted'}, 'No covering prefix in ' + rib + ' ' + afiName(fan.afi)));
    return el;
  }
  const dl = h('dl');
  const row = (key, label, value) => {
    const mark = differs.has(key);
    dl.append(h('div', {class: 'kv f-' + key + (mark ? ' differs' : '')},
        h('dt', null, label, mark ? h('span', {class: 'differs-mark'}, ' differs') : null),
        h('dd', null, value)));
  };
  row('matched', 'Matched prefix', viewLink({view: 'browse', v: a.id, prefix: a.matched, rib,
    afi: fan.afi}, a.matched));
  if (a.best) {
    for (const [key, label, show] of FIELDS) row(key, label, show(a.best));
    if (a.best.rpki) row('rpki', 'RPKI', rpkiBadge(a.best));
    row('peer', 'Peer', a.best.peer || '—');
    row('received', 'Received', timeText(a.best.received));
  } else {
    el.append(h('p', {class: 'muted'}, 'the prefix holds no path'));
  }
  el.append(dl);

  const button = h('button', {type: 'button', 'aria-expanded': 'false', class: 'all-paths'},
      'All paths');
  button.setAttribute('aria-label', 'All paths of ' + a.id);
  const holder = h('div', {class: 'lpm'});
  const load = async () => {
    holder.replaceChildren(h('p', {class: 'muted'}, 'loading…'));
    const q = fan.query;
    const p = {rib, afi: String(fan.afi)};
    if (q.includes('/')) p.prefix = q; else p.ip = q;
    try {
      const body = await get('/v1/vantages/' + seg(a.id) + '/lpm', p);
      const n = body.paths.length;
      holder.replaceChildren(pathTable(body.paths, n + (n === 1 ? ' path' : ' paths') + ' for ' +
          body.matched + ' on ' + a.id), rawToggle(body));
    } catch (e) {
      holder.replaceChildren(errorText(e));
    }
  };
  const toggle = (open, note) => {
    button.setAttribute('aria-expanded', String(open));
    holder.hidden = !open;
    button.textContent = open ? 'Hide paths' : 'All paths';
    el.classList.toggle('open', open);  // a path table wants the whole row
    if (open && !holder.firstChild) load();
    if (note) {
      const p = new URLSearchParams(params);
      const ids = new Set(p.getAll('open'));
      if (open) ids.add(a.id); else ids.delete(a.id);
      p.delete('open');
      for (const id of ids) p.append('open', id);
      app.note(p);
    }
  };
  button.addEventListener('click', () => toggle(button.getAttribute('aria-expanded') !== 'true',
      true));
  el.append(button, holder);
  holder.hidden = true;
  if (params.getAll('open').includes(a.id)) toggle(true, false);
  return el;
}

export function show(root, params, app) {
  const q = (params.get('q') || '').trim();
  const rib = params.get('rib') || 'loc-rib';
  app.title(q ? q + ' · lookup' : 'Lookup');
  root.append(h('h1', null, q ? 'Lookup of ' + q + ' in ' + rib : 'Lookup'));
  if (!q) {
    root.append(h('p', null, 'Type an address or a prefix into the box at the top and press ' +
        'Enter: every vantage answers with its route, side by side.'));
    return null;
  }
  const msg = checkTarget(q);
  if (msg) {
    app.lookupError(msg);
    return null;
  }
  const out = h('div', {'aria-live': 'polite'}, h('p', {class: 'muted'}, 'asking every vantage…'));
  root.append(out);
  const ctrl = new AbortController();
  (async () => {
    let fan;
    try {
      fan = await get('/v1/prefix/' + seg(q), {rib}, ctrl.signal);
    } catch (e) {
      if (e.name === 'AbortError') return;
      app.lookupError(e.message);
      out.replaceChildren(errorText(e));
      return;
    }
    const t0 = performance.now();
    const differs = differingFields(fan.vantages);
    const found = fan.vantages.filter((a) => a.found).length;
    const named = [...differs].map((k) => lowerFirst(COMPARED.find((c) => c[0] === k)[1]))
        .join(', ');
    const verdict = fan.disagree ? h('p', {class: 'verdict disagree', role: 'status'},
        badge('disagree', 'bad'), ' The vantages disagree on ',
        named || 'the matched prefix or next hop', '.')
        : h('p', {class: 'verdict agree', role: 'status'}, badge('agree', 'ok'),
            found ? ' The ' + found + ' vantages that have a route agree on prefix and next hop' +
                (named ? ' (other fields differ: ' + named + ')' : '') + '.' :
                ' No vantage has a route for it.');
    const grid = h('div', {class: 'cards'},
        fan.vantages.map((a) => card(a, fan, differs, params, app)));
    out.replaceChildren(h('p', {class: 'muted'}, afiName(fan.afi) + ', ' + fan.vantages.length +
        ' vantages, ' + found + ' with a route'), verdict, grid, rawToggle(fan));
    // What changed: of the prefix asked, or of the one an address matched.
    const changedPrefix = q.includes('/') ? q : (fan.vantages.find((a) => a.found) || {}).matched;
    if (changedPrefix) out.append(historyPanel(changedPrefix, rib, ctrl.signal));
    measure('vizo:lookup-render', t0);
  })();
  return {stop: () => ctrl.abort()};
}

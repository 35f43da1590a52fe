// Every vantage at a glance: feed kind, session, last error and each
// table's size and age. Refreshes itself; cells are rewritten only when
// what they show changed, so nothing flickers and focus stays put.
import {h, badge, errorText, rawToggle, viewLink, measure} from './dom.js';
import {get, seg} from './api.js';
import {relative, exact, count, afiName, isNever} from './format.js';

const REFRESH_MS = 5000;

function when(ts) {
  return isNever(ts) ? h('span', {class: 'muted'}, 'never')
      : h('time', {datetime: ts, title: exact(ts)}, relative(ts));
}

function troubles(v) {
  const out = [];
  if (!v.session.up) out.push(['down', 'bad', 'no session to the vantage']);
  if (v.last_error) out.push(['error', 'bad', 'the last ingest attempt failed']);
  if (v.ribs.some((r) => r.stale)) out.push(['stale', 'warn', 'a table is stale']);
  return out;
}

function ribLine(v, r) {
  const all = Number(r.afi) === 6 ? '::/0' : '0.0.0.0/0';
  return h('li', {class: r.stale ? 'stale' : null},
      h('span', {class: 'rib-name'}, r.rib + ' ' + afiName(r.afi)),
      h('span', {class: 'rib-routes'}, viewLink({view: 'browse', v: v.id, rib: r.rib, afi: r.afi,
        prefix: all}, count(r.routes) + ' routes')),
      h('span', {class: 'rib-age'}, 'updated ', when(r.updated)),
      h('span', {class: 'rib-flags'},
          r.stale ? badge('stale', 'warn', 'the feed stopped; these routes may be out of date') :
              null, ' ',
          r.eor ? badge('EoR', 'ok', 'end-of-RIB seen: the initial dump is complete') :
              badge('loading', 'muted', 'no end-of-RIB yet')));
}

function ribsView(v) {
  if (v.ribs.length === 0) return h('span', {class: 'muted'}, 'no tables yet');
  return h('ul', {class: 'ribs'}, v.ribs.map((r) => ribLine(v, r)));
}

function peersView(peers) {
  if (peers.length === 0) return h('p', {class: 'muted'}, 'no peers');
  return h('div', {class: 'scroll'}, h('table', {class: 'peers'},
      h('thead', null, h('tr', null, ['Peer', 'ASN', 'AFI', 'State', 'Since', 'Prefixes received']
          .map((t) => h('th', {scope: 'col'}, t)))),
      h('tbody', null, peers.map((p) => h('tr', {class: p.up ? null : 'attention'},
          h('td', null, p.peer || '—'), h('td', null, String(p.asn)), h('td', null, afiName(p.afi)),
          h('td', null, p.up ? badge(p.state || 'up', 'ok') : badge(p.state || 'down', 'bad')),
          h('td', null, when(p.since)), h('td', null, count(p.pfx_rcvd)))))));
}

// Replaces a cell's children only when their text form changed.
function setCell(cell, sig, build) {
  if (cell.sig === sig) return;
  cell.sig = sig;
  cell.replaceChildren(build());
}

export function show(root, params, app) {
  app.title('Overview');
  const open = new Set(params.getAll('peers'));
  const status = h('p', {class: 'status', 'aria-live': 'polite'}, 'loading…');
  const summary = h('p', {class: 'summary'});
  const body = h('tbody');
  const raw = rawToggle([]);
  root.append(h('h1', null, 'Vantages'), summary, status,
      h('div', {class: 'scroll'}, h('table', {class: 'overview'},
          h('thead', null, h('tr', null, ['Vantage', 'Kind', 'Session', 'Last error', 'Tables', '']
              .map((t) => h('th', {scope: 'col'}, t)))), body)), raw);

  const rows = new Map();  // id -> {tr, cells, peersRow, button}
  let timer = null;
  let busy = false;  // a refresh is on its way
  let stopped = false;
  let ctrl = new AbortController();

  function noteOpen() {
    const p = new URLSearchParams(params);
    p.delete('peers');
    for (const id of open) p.append('peers', id);
    app.note(p);
  }

  async function loadPeers(id, r) {
    try {
      const peers = await get('/v1/vantages/' + seg(id) + '/peers', null, ctrl.signal);
      setCell(r.peersCell, JSON.stringify(peers), () => peersView(peers));
    } catch (e) {
      if (e.name !== 'AbortError') setCell(r.peersCell, 'error ' + e.message, () => errorText(e));
    }
  }

  function rowFor(v) {
    let r = rows.get(v.id);
    if (r) return r;
    const cells = [0, 1, 2, 3, 4].map(() => h('td'));
    cells[0] = h('th', {scope: 'row'});
    const button = h('button', {type: 'button', 'aria-expanded': 'false'}, 'Peers');
    const peersCell = h('td', {colspan: 6});
    const peersRow = h('tr', {class: 'peers-row', hidden: true}, peersCell);
    r = {tr: h('tr', null, cells, h('td', null, button)), cells, peersRow, peersCell, button};
    button.setAttribute('aria-label', 'Peers of ' + v.id);
    button.addEventListener('click', () => {
      const show = r.peersRow.hidden;
      r.peersRow.hidden = !show;
      button.setAttribute('aria-expanded', String(show));
      if (show) {
        open.add(v.id);
        loadPeers(v.id, r);
      } else {
        open.delete(v.id);
      }
      noteOpen();
    });
    rows.set(v.id, r);
    return r;
  }

  function update(vs) {
    const now = Date.now();
    let attention = 0;
    const order = [];
    for (const v of vs) {
      const r = rowFor(v);
      const trouble = troubles(v);
      if (trouble.length) attention++;
      r.tr.className = trouble.length ? 'attention' : '';
      setCell(r.cells[0], v.id + JSON.stringify(trouble), () => h('span', null,
          h('span', {class: 'vantage-id'}, v.id), ' ',
          trouble.map(([t, k, title]) => badge(t, k, title))));
      setCell(r.cells[1], v.kind, () => v.kind);
      setCell(r.cells[2], JSON.stringify(v.session) + relative(v.session.since, now), () =>
          h('span', null, v.session.up ? badge('up', 'ok') : badge('down', 'bad'),
              isNever(v.session.since) ? (v.session.up ? '' : ' never up') :
                  [' since ', when(v.session.since)]));
      setCell(r.cells[3], v.last_error, () => v.last_error ? h('span', {class: 'last-error'},
          v.last_error) : h('span', {class: 'muted'}, 'none'));
      setCell(r.cells[4], JSON.stringify(v.ribs) + v.ribs.map((x) => relative(x.updated, now)),
          () => ribsView(v));
      order.push(r.tr, r.peersRow);
      if (open.has(v.id) && r.peersRow.hidden) {
        r.peersRow.hidden = false;
        r.button.setAttribute('aria-expanded', 'true');
      }
      if (!r.peersRow.hidden) loadPeers(v.id, r);
    }
    // Rows move only when the vantages themselves changed.
    const same = order.length === body.children.length &&
        order.every((tr, i) => body.children[i] === tr);
    if (!same) body.replaceChildren(...order);
    summary.textContent = vs.length === 0 ? 'No vantage is configured.'
        : vs.length + (vs.length === 1 ? ' vantage' : ' vantages') +
          (attention ? ', ' + attention + ' need attention' : ', all fresh');
    summary.className = attention ? 'summary attention' : 'summary';
    status.textContent = 'refreshed ' + new Date(now).toLocaleTimeString() +
        ', every ' + REFRESH_MS / 1000 + ' s';
    raw.update(vs);
  }

  // A tab nobody looks at asks nothing; it catches up when shown again.
  function onVisible() {
    if (!document.hidden && !stopped && timer === null && !busy) tick(false);
  }
  document.addEventListener('visibilitychange', onVisible);

  async function tick(first) {
    timer = null;
    if (!first && document.hidden) return;
    busy = true;
    try {
      const vs = await get('/v1/vantages', null, ctrl.signal);
      if (stopped) return;
      update(vs);
      if (first) measure('vizo:overview-first-render', 0);
    } catch (e) {
      if (e.name === 'AbortError' || stopped) return;
      status.replaceChildren(errorText(new Error('refresh failed: ' + e.message)));
    }
    busy = false;
    if (!stopped) timer = setTimeout(tick, REFRESH_MS);
  }
  tick(true);

  return {
    stop() {
      stopped = true;
      document.removeEventListener('visibilitychange', onVisible);
      clearTimeout(timer);
      ctrl.abort();
    },
  };
}

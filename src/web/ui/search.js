// Paths matching filters across vantages: origin AS, AS-path pattern,
// communities, next hop, prefix; paged.
import {h, badge, labelled, select, input, pager, viewLink, fill, limitField} from './dom.js';
import {get, vantageIds} from './api.js';
import {FIELDS, rpkiBadge, timeText} from './paths.js';
import {afiName} from './format.js';

const FILTERS = ['origin', 'aspath', 'community', 'large_community', 'nexthop', 'prefix', 'rpki'];
const LISTS = ['community', 'large_community', 'vantage'];
const KEYS = [...FILTERS, 'match', 'vantage', 'rib', 'afi', 'limit'];

function vantagePicker(chosen, signal) {
  const s = h('select', {name: 'vantage', multiple: true, size: 4});
  vantageIds(signal).then((ids) => {
    for (const id of ids) {
      const o = h('option', {value: id}, id);
      if (chosen.includes(id)) o.selected = true;
      s.append(o);
    }
  }).catch(() => {});
  return s;
}

export function resultsTable(results) {
  const head = h('tr', null, ['Vantage', 'Table', 'Prefix', 'Best'].map((t) =>
    h('th', {scope: 'col'}, t)), FIELDS.map(([, label]) => h('th', {scope: 'col'}, label)),
  h('th', {scope: 'col'}, 'Received'));
  const body = h('tbody');
  for (const r of results) {
    const p = r.path;
    body.append(h('tr', {class: p.best ? 'is-best' : null},
        h('td', {class: 'vantage-id'}, r.vantage), h('td', null, r.rib + ' ' + afiName(r.afi)),
        h('th', {scope: 'row'}, viewLink({view: 'lookup', q: r.prefix, rib: r.rib}, r.prefix)),
        h('td', {class: 'best'}, p.best ? badge('best', 'ok') : '', rpkiBadge(p)),
        FIELDS.map(([key, , show]) => h('td', {class: 'f-' + key}, show(p))),
        h('td', null, timeText(p.received))));
  }
  return h('div', {class: 'scroll'}, h('table', {class: 'results'}, h('thead', null, head), body));
}

export function show(root, params, app) {
  app.title('Search');
  const ctrl = new AbortController();
  const val = (k) => LISTS.includes(k) ? params.getAll(k).join(' ') : params.get(k) || '';
  const formError = h('p', {class: 'error', role: 'alert'});
  const form = h('form', {class: 'filters', novalidate: true},
      labelled('s-origin', 'Origin AS', input('origin', val('origin'),
          {inputmode: 'numeric', placeholder: '64500'})),
      labelled('s-aspath', 'AS path (RE2 pattern)', input('aspath', val('aspath'),
          {placeholder: '^64501 '})),
      labelled('s-community', 'Communities (all of)', input('community', val('community'),
          {placeholder: '65000:100 BLACKHOLE'}), 'ASN:VALUE or a name, separated by spaces'),
      labelled('s-large', 'Large communities (all of)', input('large_community',
          val('large_community'), {placeholder: '65000:1:2'})),
      labelled('s-nexthop', 'Next hop', input('nexthop', val('nexthop'))),
      labelled('s-prefix', 'Prefix', input('prefix', val('prefix'), {placeholder: '10.0.0.0/8'})),
      labelled('s-rpki', 'RPKI state', select('rpki', [['', 'any'], 'valid', 'invalid',
        'not-found'], params.get('rpki') || ''), 'only where the daemon validates routes'),
      labelled('s-match', 'Prefix match', select('match',
          [['longer', 'it and more specifics'], ['exact', 'exactly'],
            ['shorter', 'it and less specifics']], params.get('match') || 'longer')),
      labelled('s-vantage', 'Vantages (none: all)', vantagePicker(params.getAll('vantage'),
          ctrl.signal)),
      labelled('s-rib', 'Table', select('rib', ['loc-rib', 'adj-in-pre', 'adj-in-post',
        ['any', 'any table']], params.get('rib') || 'loc-rib')),
      labelled('s-afi', 'Family', select('afi', [['', 'both'], ['4', 'IPv4'], ['6', 'IPv6']],
          params.get('afi') || '')),
      limitField('s-limit', params.get('limit')),
      h('div', {class: 'field actions'}, h('button', {type: 'submit'}, 'Search')), formError);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const f = new FormData(form);
    const p = new URLSearchParams({view: 'search'});
    for (const k of KEYS) {
      if (k === 'vantage') {
        for (const id of f.getAll('vantage')) p.append('vantage', String(id));
        continue;
      }
      const text = String(f.get(k) || '').trim();
      if (!text) continue;
      if (LISTS.includes(k)) for (const t of text.split(/[\s,]+/)) p.append(k, t);
      else p.set(k, text);
    }
    if (!FILTERS.some((k) => p.has(k))) {
      formError.textContent = 'Give at least one of origin, AS path, community, large ' +
          'community, next hop, prefix or RPKI state.';
      return;
    }
    if (!p.has('prefix')) p.delete('match');
    app.go(p);
  });
  root.append(h('h1', null, 'Search paths'), form);
  if (!FILTERS.some((k) => params.has(k))) return {stop: () => ctrl.abort()};

  const out = h('section', {'aria-labelledby': 's-results'}, h('h2', {id: 's-results'}, 'Results'),
      h('p', {class: 'muted'}, 'searching…'));
  root.append(out);
  const q = new URLSearchParams();
  for (const k of [...KEYS, 'cursor']) for (const x of params.getAll(k)) q.append(k, x);
  const go = (np) => app.go(np);
  fill(out, get('/v1/search', q, ctrl.signal), (body) => [
    h('p', {class: 'muted'}, body.results.length + ' paths on this page' +
        (body.more ? ', more follow' : '')),
    pager(params, body.more, body.next, go),
    body.results.length ? resultsTable(body.results) : h('p', null, 'No path matches.'),
  ], 'vizo:search-render', formError, 'Search is not served by this daemon.');
  return {stop: () => ctrl.abort()};
}

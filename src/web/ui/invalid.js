// Every route a router still carries that RPKI calls invalid: the first
// list to read in a hijack or a leak. A search with rpki=invalid, scoped by
// vantage, table and family, paged; each row links to the ROAs it breaks.
import {h, labelled, select, pager, fill, limitField} from './dom.js';
import {get} from './api.js';
import {resultsTable} from './search.js';
import {RIBS, vantageSelect} from './browse.js';
import {asPath} from './format.js';

const KEYS = ['vantage', 'rib', 'afi', 'limit'];

// The covering ROAs of a route, split into those that would make it valid
// and those it breaks, as the API explains them.
function whyLink(r) {
  const segs = asPath(r.path.as_path);
  const last = segs.length ? segs[segs.length - 1] : null;
  const q = new URLSearchParams({prefix: r.prefix});
  // A route ending in an AS_SET has no origin; AS 0 stands for "none".
  q.set('origin', last && !last.set && last.asns.length ? last.asns[last.asns.length - 1] : '0');
  return h('a', {href: '/v1/rpki/validate?' + q.toString(), class: 'why',
    title: 'the ROAs covering ' + r.prefix + ' (JSON)'}, 'covering ROAs');
}

export function show(root, params, app) {
  app.title('Invalid routes');
  const ctrl = new AbortController();
  const formError = h('p', {class: 'error', role: 'alert'});
  const form = h('form', {class: 'filters', novalidate: true},
      labelled('i-vantage', 'Vantage', vantageSelect('vantage', params.get('vantage') || '',
          ctrl.signal, 'every vantage')),
      labelled('i-rib', 'Table', select('rib', [...RIBS, ['any', 'any table']],
          params.get('rib') || 'loc-rib')),
      labelled('i-afi', 'Family', select('afi', [['', 'both'], ['4', 'IPv4'], ['6', 'IPv6']],
          params.get('afi') || '')),
      limitField('i-limit', params.get('limit')),
      h('div', {class: 'field actions'}, h('button', {type: 'submit'}, 'Show')), formError);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const f = new FormData(form);
    const p = new URLSearchParams({view: 'invalid'});
    for (const k of KEYS) {
      const text = String(f.get(k) || '').trim();
      if (text) p.set(k, text);
    }
    app.go(p);
  });
  root.append(h('h1', null, 'RPKI-invalid routes'),
      h('p', {class: 'muted'}, 'Routes whose prefix is covered by ROAs none of which names ' +
          'the route\'s origin AS at its length (RFC 6811), judged against the VRPs the ' +
          'daemon holds now.'), form);

  const out = h('section', {'aria-labelledby': 'i-results'}, h('h2', {id: 'i-results'}, 'Routes'),
      h('p', {class: 'muted'}, 'searching…'));
  root.append(out);
  const q = new URLSearchParams({rpki: 'invalid'});
  for (const k of [...KEYS, 'cursor']) {
    const v = params.get(k);
    if (v) q.set(k, v);
  }
  const go = (np) => app.go(np);
  fill(out, get('/v1/search', q, ctrl.signal), (body) => {
    const table = resultsTable(body.results);
    // One more cell per row: the way to the ROAs the route breaks.
    table.querySelector('thead tr').append(h('th', {scope: 'col'}, 'Why'));
    table.querySelectorAll('tbody tr').forEach((tr, i) => {
      tr.append(h('td', null, whyLink(body.results[i])));
    });
    return [
      h('p', {class: 'muted'}, body.results.length + ' invalid paths on this page' +
          (body.more ? ', more follow' : '')),
      pager(params, body.more, body.next, go),
      body.results.length ? table : h('p', null, 'No invalid route in this scope.'),
    ];
  }, 'vizo:invalid-render', formError, 'This daemon does not validate routes (no rpki section).');
  return {stop: () => ctrl.abort()};
}

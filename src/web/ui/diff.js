// What differs between two tables: two routers, or one router's table
// before and after its import policy. Paged; the differing fields marked.
import {h, badge, labelled, select, input, pager, viewLink, fill, limitField} from './dom.js';
import {get, vantageIds} from './api.js';
import {FIELDS, bestFirst, rpkiBadge} from './paths.js';
import {count} from './format.js';
import {RIBS, vantageSelect} from './browse.js';

const KEYS = ['a', 'rib_a', 'b', 'rib_b', 'afi', 'prefix', 'mode', 'limit'];
const CHANGE = {only_a: ['only in A', 'warn'], only_b: ['only in B', 'warn'],
  changed: ['changed', 'bad'], same: ['same', 'ok']};

const NAMES = new Map([['paths', 'the set of paths'],
  ...FIELDS.map(([key, label]) => [key, label])]);
function fieldName(key) {
  return NAMES.get(key) || key;
}

function pathsCell(paths, fields, mode) {
  if (paths.length === 0) return h('span', {class: 'muted'}, 'no route');
  const shown = mode === 'paths' ? bestFirst(paths) : [paths.find((p) => p.best) || paths[0]];
  return shown.map((p) => h('dl', {class: 'compact' + (p.best ? ' is-best' : '')},
      p.best ? badge('best', 'ok') : null, rpkiBadge(p),
      FIELDS.map(([key, label, show]) => h('div', {class: 'kv f-' + key +
          (fields.includes(key) ? ' differs' : '')}, h('dt', null, label),
      h('dd', null, show(p))))));
}

function resultsTable(results, mode, names) {
  const head = h('tr', null, ['Prefix', 'Change', 'Differs in', 'A: ' + names[0], 'B: ' + names[1]]
      .map((t) => h('th', {scope: 'col'}, t)));
  const body = h('tbody');
  for (const r of results) {
    const [text, kind] = CHANGE[r.change] || [r.change, 'muted'];
    body.append(h('tr', {class: 'change-' + r.change},
        h('th', {scope: 'row'}, viewLink({view: 'lookup', q: r.prefix}, r.prefix)),
        h('td', null, badge(text, kind)),
        h('td', {class: 'fields'}, r.fields.length ? r.fields.map(fieldName).join(', ') : '—'),
        h('td', null, pathsCell(r.a, r.fields, mode)), h('td', null, pathsCell(r.b, r.fields, mode))));
  }
  return h('div', {class: 'scroll'}, h('table', {class: 'diff'}, h('thead', null, head), body));
}

export function show(root, params, app) {
  app.title('Diff');
  const ctrl = new AbortController();
  const p0 = (k, d) => params.get(k) || d;
  const formError = h('p', {class: 'error', role: 'alert'});
  const countBox = h('input', {type: 'checkbox', name: 'count', value: 'true'});
  countBox.checked = params.get('count') === 'true';
  const form = h('form', {class: 'filters', novalidate: true},
      labelled('d-a', 'Vantage A', vantageSelect('a', p0('a', ''), ctrl.signal)),
      labelled('d-rib-a', 'Table A', select('rib_a', RIBS, p0('rib_a', 'loc-rib'))),
      labelled('d-b', 'Vantage B', vantageSelect('b', p0('b', ''), ctrl.signal)),
      labelled('d-rib-b', 'Table B', select('rib_b', RIBS, p0('rib_b', 'loc-rib'))),
      labelled('d-afi', 'Family', select('afi', [['4', 'IPv4'], ['6', 'IPv6']], p0('afi', '4'))),
      labelled('d-prefix', 'Only under prefix', input('prefix', p0('prefix', ''),
          {placeholder: 'everything'})),
      labelled('d-mode', 'Compare', select('mode', [['best', 'best paths'],
        ['paths', 'all paths (by peer and path id)']], p0('mode', 'best'))),
      limitField('d-limit', params.get('limit')),
      labelled('d-count', 'Count all differences', countBox),
      h('div', {class: 'field actions'}, h('button', {type: 'submit'}, 'Compare')), formError);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const f = new FormData(form);
    const p = new URLSearchParams({view: 'diff'});
    for (const k of KEYS) {
      const text = String(f.get(k) || '').trim();
      if (text) p.set(k, text);
    }
    if (countBox.checked) p.set('count', 'true');
    if (!p.get('a') || !p.get('b')) {
      formError.textContent = 'Pick two vantages.';
      return;
    }
    app.go(p);
  });
  root.append(h('h1', null, 'Compare two tables'), form);
  if (!params.get('a') || !params.get('b')) return {stop: () => ctrl.abort()};

  const names = [params.get('a') + ' ' + p0('rib_a', 'loc-rib'),
    params.get('b') + ' ' + p0('rib_b', 'loc-rib')];
  const out = h('section', {'aria-labelledby': 'd-results'},
      h('h2', {id: 'd-results'}, 'A: ' + names[0] + ' — B: ' + names[1]),
      h('p', {class: 'muted'}, 'comparing…'));
  root.append(out);
  const q = new URLSearchParams();
  for (const k of [...KEYS, 'cursor', 'count']) if (params.get(k)) q.set(k, params.get(k));
  const go = (np) => app.go(np);
  fill(out, get('/v1/diff', q, ctrl.signal), (body) => {
    const c = body.counts;
    return [
      c ? h('p', {class: 'counts'}, count(c.changed) + ' changed, ' + count(c.only_a) +
          ' only in A, ' + count(c.only_b) + ' only in B, ' + count(c.same) + ' the same') : null,
      pager(params, body.more, body.next, go),
      body.results.length ? resultsTable(body.results, p0('mode', 'best'), names) :
          h('p', null, 'No differences on this page.'),
    ];
  }, 'vizo:diff-render', formError, 'Diff is not served by this daemon.');
  return {stop: () => ctrl.abort()};
}

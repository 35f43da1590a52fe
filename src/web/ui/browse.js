// Routes of one vantage's table under a prefix, page by page, and the
// routes that cover it.
import {h, labelled, select, input, pager, fill, limitField} from './dom.js';
import {get, seg, vantageIds} from './api.js';
import {rowsTable} from './paths.js';
import {checkTarget} from './format.js';

export const RIBS = ['loc-rib', 'adj-in-pre', 'adj-in-post'];
export const AFIS = [['', 'from the prefix'], ['4', 'IPv4'], ['6', 'IPv6']];

// The vantage selector, filled once the list arrives; `value` stays
// selectable even when it is not (yet) known. With `anyLabel` the first
// choice is "" (no vantage named), under that label.
export function vantageSelect(name, value, signal, anyLabel) {
  const any = anyLabel ? [['', anyLabel]] : [];
  const s = select(name, [...any, ...(value ? [value] : [])], value);
  vantageIds(signal).then((ids) => {
    const keep = s.value;
    s.replaceChildren(...any.map(([v, text]) => h('option', {value: v}, text)));
    for (const id of ids.includes(keep) || !keep ? ids : [keep, ...ids]) {
      const o = h('option', {value: id}, id);
      if (id === keep) o.selected = true;
      s.append(o);
    }
  }).catch(() => {});
  return s;
}

export function show(root, params, app) {
  const v = params.get('v') || '';
  const prefix = params.get('prefix') || '';
  const rib = params.get('rib') || 'loc-rib';
  const afi = params.get('afi') || '';
  const limit = params.get('limit') || '100';
  app.title(prefix ? prefix + ' · browse' : 'Browse');
  const ctrl = new AbortController();

  const formError = h('p', {class: 'error', role: 'alert'});
  const prefixBox = input('prefix', prefix, {placeholder: '198.18.0.0/15', required: true});
  const form = h('form', {class: 'filters', novalidate: true},
      labelled('b-v', 'Vantage', vantageSelect('v', v, ctrl.signal)),
      labelled('b-prefix', 'Prefix', prefixBox),
      labelled('b-rib', 'Table', select('rib', RIBS, rib)),
      labelled('b-afi', 'Family', select('afi', AFIS, afi)),
      limitField('b-limit', limit),
      h('div', {class: 'field actions'}, h('button', {type: 'submit'}, 'List routes')), formError);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const f = new FormData(form);
    const msg = checkTarget(String(f.get('prefix') || ''));
    if (msg) {
      formError.textContent = 'Prefix: ' + msg;
      prefixBox.focus();
      return;
    }
    const p = new URLSearchParams({view: 'browse'});
    for (const k of ['v', 'prefix', 'rib', 'afi', 'limit']) {
      const val = String(f.get(k) || '').trim();
      if (val) p.set(k, val);
    }
    app.go(p);
  });
  root.append(h('h1', null, 'Browse a table'), form);
  if (!v || !prefix) {
    root.append(h('p', null, 'Pick a vantage and a prefix (0.0.0.0/0 lists everything).'));
    return {stop: () => ctrl.abort()};
  }

  const scope = {prefix, rib};
  if (afi) scope.afi = afi;
  const base = '/v1/vantages/' + seg(v);
  const cover = h('section', {'aria-labelledby': 'b-cover'},
      h('h2', {id: 'b-cover'}, 'Covering routes (over ' + prefix + ')'),
      h('p', {class: 'muted'}, 'loading…'));
  const under = h('section', {'aria-labelledby': 'b-under'},
      h('h2', {id: 'b-under'}, 'Routes under ' + prefix + ' on ' + v),
      h('p', {class: 'muted'}, 'loading…'));
  root.append(under, cover);

  const page = {...scope, limit};
  if (params.get('cursor')) page.cursor = params.get('cursor');
  const go = (np) => app.go(np);
  fill(under, get(base + '/routes', page, ctrl.signal), (body) => [
    h('p', {class: 'muted'}, body.rows.length + ' prefixes on this page, ' + body.rib + ', IPv' +
        body.afi),
    pager(params, body.more, body.next, go, 'Pages above the table'),
    body.rows.length ? rowsTable(body.rows, rib) : h('p', {class: 'muted'},
        'no routes on this page'),
    pager(params, body.more, body.next, go, 'Pages below the table'),
  ], 'vizo:routes-render', formError);
  fill(cover, get(base + '/covering', scope, ctrl.signal), (body) => [
    body.rows.length ? rowsTable(body.rows, rib) : h('p', {class: 'muted'},
        'no stored prefix covers it'),
  ], 'vizo:covering-render', null, 'Covering routes are not served by this daemon.');
  return {stop: () => ctrl.abort()};
}

// Route changes as they happen (/v1/stream), newest on top, with the
// stream's filters in a form whose values live in the URL. The browser's
// EventSource reconnects by itself and resumes after the last event it
// got; a gap or an overflow is said in words, not hidden.
import {h, badge, labelled, select, input} from './dom.js';
import {vantageIds} from './api.js';
import {asPathView, timeText} from './paths.js';

const KEPT = 500;  // rows on screen; older ones drop off the bottom
const FILTERS = ['vantage', 'rib', 'afi', 'prefix', 'match', 'origin', 'from'];

function streamURL(params) {
  const q = new URLSearchParams();
  for (const k of FILTERS) {
    const v = (params.get(k) || '').trim();
    if (k === 'from') continue;
    if (v && !(k === 'rib' && v === 'any') && !(k === 'match' && !params.get('prefix'))) {
      q.set(k, v);
    }
  }
  // From the oldest change the journal holds rather than from now.
  if (params.get('from') === 'held') q.set('last_event_id', '0');
  const s = q.toString();
  return '/v1/stream' + (s ? '?' + s : '');
}

function row(ev) {
  const kind = ev.kind === 'withdraw' ? badge('withdraw', 'bad') : badge('announce', 'ok');
  const path = ev.path;
  return h('tr', {class: 'change change-' + ev.kind, 'data-seq': ev.seq},
      h('td', null, timeText(ev.time)),
      h('td', null, kind),
      h('td', null, ev.vantage),
      h('td', null, ev.rib),
      h('td', null, h('a', {href: '?' + new URLSearchParams({view: 'lookup', q: ev.prefix,
        rib: ev.rib})}, ev.prefix)),
      h('td', null, ev.peer),
      h('td', null, path ? path.next_hop : '—'),
      h('td', null, path ? asPathView(path.as_path || '') : h('span', {class: 'muted'}, '—')));
}

async function filterForm(params, app) {
  const form = h('form', {class: 'filters changes-filters', novalidate: true});
  const vantage = select('vantage', [['', 'every vantage']], params.get('vantage') || '');
  form.append(
      labelled('ch-vantage', 'Vantage', vantage),
      labelled('ch-rib', 'Table', select('rib', ['any', 'loc-rib', 'adj-in-pre', 'adj-in-post'],
          params.get('rib') || 'any')),
      labelled('ch-afi', 'Family', select('afi', [['', 'both'], ['4', 'IPv4'], ['6', 'IPv6']],
          params.get('afi') || '')),
      labelled('ch-prefix', 'Prefix', input('prefix', params.get('prefix'),
          {placeholder: '192.0.2.0/24'})),
      labelled('ch-match', 'Match', select('match', [['exact', 'exactly'],
        ['longer', 'and more-specifics']], params.get('match') || 'exact')),
      labelled('ch-origin', 'Origin AS', input('origin', params.get('origin'),
          {placeholder: '64500', inputmode: 'numeric'})),
      labelled('ch-from', 'Begin with', select('from', [['', 'what happens from now'],
        ['held', 'every change still held']], params.get('from') || '')),
      h('button', {type: 'submit'}, 'Follow'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const p = new URLSearchParams({view: 'changes'});
    for (const k of FILTERS) {
      const v = (form.elements[k].value || '').trim();
      if (v) p.set(k, v);
    }
    app.go(p);
  });
  try {
    const ids = await vantageIds();
    for (const id of ids) {
      const o = h('option', {value: id}, id);
      if (id === params.get('vantage')) o.selected = true;
      vantage.append(o);
    }
  } catch (e) {
    // The list is a convenience; the filter still works from the URL.
  }
  return form;
}

export function show(root, params, app) {
  app.title('Changes');
  root.append(h('h1', null, 'Changes as they happen'));
  const state = h('p', {class: 'stream-state', role: 'status', 'aria-live': 'polite'},
      'connecting…');
  const notes = h('div', {class: 'stream-notes', 'aria-live': 'polite'});
  const body = h('tbody');
  const table = h('table', {class: 'changes'},
      h('caption', null, 'Newest first; the last ' + KEPT + ' are kept'),
      h('thead', null, h('tr', null, ['Time', 'Change', 'Vantage', 'Table', 'Prefix', 'Peer',
        'Next hop', 'AS path'].map((t) => h('th', {scope: 'col'}, t)))),
      body);
  const holder = h('div');
  root.append(holder, state, notes, table);
  filterForm(params, app).then((f) => holder.append(f));

  const note = (text, kind) => {
    notes.prepend(h('p', {class: 'stream-note'}, badge(kind, kind === 'gap' ? 'warn' : 'bad'), ' ',
        text));
  };
  let count = 0;
  const src = new EventSource(streamURL(params));
  src.onopen = () => {
    state.textContent = 'following' + (count ? ' (' + count + ' changes so far)' : '');
  };
  const onChange = (m) => {
    let ev;
    try {
      ev = JSON.parse(m.data);
    } catch (e) {
      return;
    }
    count++;
    body.prepend(row(ev));
    while (body.rows.length > KEPT) body.lastElementChild.remove();
    state.textContent = 'following (' + count + (count === 1 ? ' change' : ' changes') + ')';
  };
  src.addEventListener('announce', onChange);
  src.addEventListener('withdraw', onChange);
  src.addEventListener('gap', (m) => {
    let oldest = '';
    try {
      oldest = JSON.parse(m.data).oldest_seq;
    } catch (e) {
      // still worth saying
    }
    if (params.get('from') === 'held' && count === 0) {
      note('beginning with change ' + oldest + ', the oldest the journal holds.', 'gap');
    } else {
      note('changes before ' + oldest + ' are no longer held; going on from ' + oldest + '.',
          'gap');
    }
  });
  src.addEventListener('overflow', () => {
    note('this page fell too far behind and the daemon dropped it; reconnecting where it ' +
        'left off.', 'overflow');
  });
  src.onerror = () => {
    if (src.readyState === EventSource.CLOSED) {
      state.textContent = 'the daemon refused the stream (bad filter, too many streams, or no ' +
          'journal); change the filters or reload';
    } else {
      state.textContent = 'reconnecting…';
    }
  };
  return {stop: () => src.close()};
}

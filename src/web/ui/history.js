// A prefix's history beside its lookup: what the journal holds of it on
// every vantage, newest first, as a timeline an operator reads top down
// ("withdrawn at 14:02 on edge1, re-announced at 14:05 with a new next
// hop"). Older events page in on request.
import {h, badge, errorText} from './dom.js';
import {get} from './api.js';
import {asPathView, timeText} from './paths.js';

const PAGE = 50;

// The change an announce made, next to the one before it of the same path
// (same vantage, view, peer and path id) where that one is on the page.
function changed(ev, older) {
  if (ev.kind !== 'announce') return null;
  if (!older) return 'new path';
  if (older.kind === 'withdraw') return 'back after a withdraw';
  const a = ev.path || {}, b = older.path || {};
  const fields = [];
  if (a.next_hop !== b.next_hop) fields.push('next hop');
  if (a.as_path !== b.as_path) fields.push('AS path');
  if (a.communities !== b.communities || a.large_communities !== b.large_communities) {
    fields.push('communities');
  }
  if (a.local_pref !== b.local_pref || a.med !== b.med || a.origin !== b.origin) {
    fields.push('attributes');
  }
  if (a.best !== b.best) fields.push(a.best ? 'now best' : 'no longer best');
  return fields.length ? fields.join(', ') + ' changed' : 'attributes changed';
}

function pathKey(ev) {
  return [ev.vantage, ev.rib, ev.afi, ev.prefix, ev.peer, ev.path_id].join('|');
}

function entry(ev, older) {
  const kind = ev.kind === 'withdraw' ? badge('withdraw', 'bad') : badge('announce', 'ok');
  const what = changed(ev, older);
  const detail = ev.path ? h('span', {class: 'event-path'}, 'via ', ev.path.next_hop || '—', ' · ',
      asPathView(ev.path.as_path || '')) : h('span', {class: 'muted'}, 'path removed');
  return h('li', {class: 'event event-' + ev.kind, 'data-seq': ev.seq},
      h('div', {class: 'event-when'}, timeText(ev.time)),
      h('div', {class: 'event-what'}, kind, ' ', h('strong', null, ev.vantage), ' ',
          h('span', {class: 'muted'}, ev.rib + ' · ' + ev.prefix + ' · peer ' + ev.peer +
              (ev.path_id ? ' · path id ' + ev.path_id : '')),
          what ? h('span', {class: 'event-change'}, ' — ' + what) : null),
      h('div', {class: 'event-detail'}, detail));
}

// The panel for `prefix` (as the lookup asked, or the prefix its answer
// matched) in `rib`; `signal` aborts its requests with the view.
export function historyPanel(prefix, rib, signal) {
  const list = h('ol', {class: 'timeline', 'aria-label': 'Changes of ' + prefix + ', newest first'});
  const status = h('p', {class: 'muted', 'aria-live': 'polite'}, 'reading the history…');
  const more = h('button', {type: 'button', class: 'history-more', hidden: true}, 'Older changes');
  const panel = h('section', {class: 'history', 'aria-label': 'History of ' + prefix},
      h('h2', null, 'History of ' + prefix), status, list, more);
  let cursor = '';
  let shown = [];
  const load = async () => {
    more.disabled = true;
    const p = {prefix, rib, limit: String(PAGE)};
    if (cursor) p.cursor = cursor;
    let body;
    try {
      body = await get('/v1/history', p, signal);
    } catch (e) {
      if (e.name === 'AbortError') return;
      status.replaceChildren(e.missing ? 'This daemon keeps no history (history.max_events is 0).'
          : errorText(e));
      more.hidden = true;
      return;
    }
    const events = body.events || [];
    // Each event is told against the older one of its path: look ahead on
    // this page, the page after tells the last ones.
    const all = shown.concat(events);
    list.replaceChildren();
    all.forEach((ev, i) => {
      const key = pathKey(ev);
      const older = all.slice(i + 1).find((o) => pathKey(o) === key);
      list.append(entry(ev, older));
    });
    shown = all;
    cursor = body.more ? body.next : '';
    more.hidden = !body.more;
    more.disabled = false;
    const since = body.oldest ? h('span', null, ' (the journal reaches back to ',
        timeText(body.oldest), ')') : null;
    status.replaceChildren(all.length ? all.length + (all.length === 1 ? ' change' : ' changes') +
        (body.more ? ' so far' : '') : 'No change of this prefix is held', since);
  };
  more.addEventListener('click', load);
  load();
  return panel;
}

// Rendering of BGP paths, shared by every view.
import {h, viewLink, badge} from './dom.js';
import {asPath, communities, largeCommunities, originName, relative, exact} from './format.js';

// Tables repeat the same AS paths and community lists many times over; each
// distinct text is built once and cloned after.
const built = new Map();
function memo(kind, text, build) {
  const key = kind + text;
  let node = built.get(key);
  if (!node) {
    if (built.size > 20000) built.clear();
    node = build(text);
    built.set(key, node);
  }
  return node.cloneNode(true);
}

export function timeText(ts) {
  return h('time', {datetime: ts, title: exact(ts)}, relative(ts));
}

// Each AS opens a search: the origin by origin=, any other by AS path.
export function asPathView(text) {
  return memo('a', text, buildASPath);
}

function buildASPath(text) {
  const segs = asPath(text);
  if (segs.length === 0) return h('span', {class: 'muted'}, '(empty: local)');
  const out = h('span', {class: 'aspath'});
  segs.forEach((seg, i) => {
    const last = i === segs.length - 1;
    const parts = seg.asns.map((asn, j) => {
      const origin = last && (seg.set || j === seg.asns.length - 1);
      const link = origin ? viewLink({view: 'search', origin: asn}, asn)
          : viewLink({view: 'search', aspath: '\\b' + asn + '\\b'}, asn);
      link.className = origin ? 'asn origin' : 'asn';
      link.title = origin ? 'origin AS ' + asn + ': search its routes'
          : 'search paths through AS ' + asn;
      return link;
    });
    const spaced = parts.flatMap((p, j) => (j ? [' ', p] : [p]));
    const group = seg.set ? h('span', {class: 'asset', title: 'AS_SET'}, '{', spaced, '}')
        : h('span', null, spaced);
    out.append(group);
    if (!last) out.append(' ');
  });
  return out;
}

export function communitiesView(text) {
  return memo('c', text, buildCommunities);
}

function linkList(list, link) {
  if (list.length === 0) return h('span', {class: 'muted'}, '—');
  return h('span', {class: 'communities'}, list.map(link));
}

function buildCommunities(text) {
  return linkList(communities(text), (c) => {
    const a = viewLink({view: 'search', community: c.text}, c.name ? c.name : c.text);
    a.className = c.name ? 'community well-known' : 'community';
    a.title = c.name ? c.name + ' (' + c.text + ')' : 'search routes with ' + c.text;
    return a;
  });
}

export function largeView(text) {
  return memo('l', text, buildLarge);
}

function buildLarge(text) {
  return linkList(largeCommunities(text), (c) => {
    const a = viewLink({view: 'search', large_community: c}, c);
    a.className = 'community';
    return a;
  });
}

const RPKI = {
  'valid': ['ok', 'a ROA covers the prefix and names its origin AS'],
  'invalid': ['bad', 'ROAs cover the prefix but none names its origin AS at this length'],
  'not-found': ['muted', 'no ROA covers the prefix'],
};

// The path's route origin validation state (RFC 6811), when the daemon
// validates; nothing when it does not.
export function rpkiBadge(path) {
  const state = path.rpki;
  if (!state) return null;
  const [kind, why] = RPKI[state] || ['muted', ''];
  const b = badge('RPKI ' + state, kind, why);
  b.classList.add('rpki');
  b.dataset.rpki = state;
  return b;
}

// The fields of one path, in the order people read them.
export const FIELDS = [
  ['next_hop', 'Next hop', (p) => p.next_hop],
  ['as_path', 'AS path', (p) => asPathView(p.as_path)],
  ['origin', 'Origin', (p) => originName(p.origin)],
  ['local_pref', 'Local pref', (p) => String(p.local_pref)],
  ['med', 'MED', (p) => String(p.med)],
  ['communities', 'Communities', (p) => communitiesView(p.communities)],
  ['large_communities', 'Large communities', (p) => largeView(p.large_communities)],
];

export function bestFirst(paths) {
  return [...paths].sort((a, b) => (b.best ? 1 : 0) - (a.best ? 1 : 0));
}

function bestCell(p) {
  return h('td', {class: 'best'}, p.best ? badge('best', 'ok', 'the best path') : '', rpkiBadge(p));
}

// One table of paths (an lpm answer's list), best first and marked.
export function pathTable(paths, caption) {
  if (paths.length === 0) return h('p', {class: 'muted'}, 'no paths');
  const head = h('tr', null, h('th', {scope: 'col'}, 'Best'),
      FIELDS.map(([, label]) => h('th', {scope: 'col'}, label)),
      h('th', {scope: 'col'}, 'Peer'), h('th', {scope: 'col'}, 'Path id'),
      h('th', {scope: 'col'}, 'Received'));
  const body = h('tbody');
  for (const p of bestFirst(paths)) {
    body.append(h('tr', {class: p.best ? 'is-best' : null}, bestCell(p),
        FIELDS.map(([key, , show]) => h('td', {class: 'f-' + key}, show(p))),
        h('td', null, p.peer || '—'), h('td', null, String(p.path_id)),
        h('td', null, timeText(p.received))));
  }
  return h('div', {class: 'scroll'}, h('table', {class: 'paths'},
      caption ? h('caption', null, caption) : null, h('thead', null, head), body));
}

const CHUNK = 100;

// Rows of a listing (routes, covering): one line per path, the prefix once.
// `lookupRib` makes each prefix a link that looks it up everywhere. Long
// listings come as tables of a hundred rows with fixed column widths, each
// with its header; the browser skips laying out those off screen.
export function rowsTable(rows, lookupRib, caption) {
  const out = h('div', {class: 'scroll'});
  for (let i = 0; i < Math.max(rows.length, 1); i += CHUNK) {
    const part = rowsChunk(rows.slice(i, i + CHUNK), lookupRib, i === 0 ? caption : null);
    out.append(rows.length > CHUNK ? h('div', {class: 'chunk'}, part) : part);
  }
  return out;
}

function rowsChunk(rows, lookupRib, caption) {
  const head = h('tr', null, h('th', {scope: 'col'}, 'Prefix'), h('th', {scope: 'col'}, 'Best'),
      FIELDS.map(([, label]) => h('th', {scope: 'col'}, label)),
      h('th', {scope: 'col'}, 'Received'));
  const body = h('tbody');
  for (const r of rows) {
    const paths = bestFirst(r.paths);
    const prefixCell = h('th', {scope: 'row', rowspan: Math.max(paths.length, 1)},
        viewLink({view: 'lookup', q: r.prefix, rib: lookupRib}, r.prefix));
    if (paths.length === 0) {
      body.append(h('tr', null, prefixCell, h('td', {colspan: FIELDS.length + 2, class: 'muted'},
          'no paths')));
      continue;
    }
    paths.forEach((p, i) => {
      body.append(h('tr', {class: p.best ? 'is-best' : null}, i === 0 ? prefixCell : null,
          bestCell(p), FIELDS.map(([key, , show]) => h('td', {class: 'f-' + key}, show(p))),
          h('td', null, timeText(p.received))));
    });
  }
  // Fixed column widths: rows are laid out in one pass instead of measuring
  // every cell first, and the chunks line up.
  const cols = h('colgroup', null, ['prefix', 'best', ...FIELDS.map(([key]) => key), 'received']
      .map((c) => h('col', {class: 'c-' + c})));
  return h('table', {class: 'rows'}, caption ? h('caption', null, caption) : null, cols,
      h('thead', null, head), body);
}

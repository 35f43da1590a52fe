// Small DOM helpers. Everything the daemon returns is data: text goes into
// the page as text nodes or attribute values, never as markup.

// h('a', {href: '?x', class: 'c', onclick: f}, 'text', child, [more]) builds
// an element; null, undefined and false props and children are skipped.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  appendAll(el, children);
  return el;
}

export function appendAll(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

export function badge(text, kind, title) {
  return h('span', {class: 'badge badge-' + kind, title}, text);
}

// A link into another view of this page, with its state in the query.
export function viewLink(params, ...children) {
  return h('a', {href: '?' + new URLSearchParams(params).toString()}, ...children);
}

// A "raw JSON" toggle: the answer as the API sent it, rendered on opening
// so that large pages pay nothing until asked. update() swaps the answer
// (an auto-refresh) without closing the toggle.
export function rawToggle(body) {
  const pre = h('pre', {class: 'raw-json'});
  const d = h('details', {class: 'raw'}, h('summary', null, 'raw JSON'), pre);
  const fill = () => {
    pre.textContent = d.open ? JSON.stringify(body, null, 1) : '';
  };
  d.addEventListener('toggle', fill);
  d.update = (b) => {
    body = b;
    if (d.open) fill();
  };
  return d;
}

export function errorText(err) {
  return h('p', {class: 'error', role: 'alert'}, err && err.message ? err.message : String(err));
}

export function labelled(id, label, control, hint) {
  control.id = id;
  return h('div', {class: 'field'}, h('label', {for: id}, label), control,
      hint ? h('small', {class: 'hint'}, hint) : null);
}

export function select(name, options, value) {
  const s = h('select', {name});
  for (const o of options) {
    const [v, text] = Array.isArray(o) ? o : [o, o];
    const opt = h('option', {value: v}, text);
    if (v === value) opt.selected = true;
    s.append(opt);
  }
  return s;
}

export function input(name, value, props) {
  const i = h('input', {name, type: 'text', autocomplete: 'off', spellcheck: 'false', ...props});
  i.value = value || '';
  return i;
}

// The page size of a paged listing; the API takes 1..1000.
export function limitField(id, value) {
  return labelled(id, 'Rows per page', input('limit', value || '100',
      {type: 'number', min: 1, max: 1000, inputmode: 'numeric'}));
}

// Back and next over a cursor-paged listing. The cursors of the pages
// before this one travel in the URL ("prev"), so a pasted link pages back
// as well as forward. The button pressed keeps the focus on the new page,
// so paging by keyboard is one key a page.
let pagerFocus = null;  // "<label>|back" or "<label>|next" while a page loads

export function pager(params, more, next, go, label = 'Pages') {
  const prev = params.getAll('prev');
  const page = prev.length + 1;
  const back = h('button', {type: 'button', class: 'back', disabled: prev.length === 0}, '← Back');
  const fwd = h('button', {type: 'button', class: 'next', disabled: !more}, 'Next →');
  back.addEventListener('click', () => {
    const p = new URLSearchParams(params);
    const before = p.getAll('prev');
    const cursor = before.pop();
    p.delete('prev');
    for (const c of before) p.append('prev', c);
    if (cursor) p.set('cursor', cursor); else p.delete('cursor');
    pagerFocus = label + '|back';
    go(p);
  });
  fwd.addEventListener('click', () => {
    const p = new URLSearchParams(params);
    p.append('prev', params.get('cursor') || '');
    p.set('cursor', next);
    pagerFocus = label + '|next';
    go(p);
  });
  if (pagerFocus && pagerFocus.startsWith(label + '|')) {
    const want = pagerFocus.endsWith('|next') ? fwd : back;
    const target = want.disabled ? (want === fwd ? back : fwd) : want;
    pagerFocus = null;
    setTimeout(() => target.focus(), 0);
  }
  return h('nav', {class: 'pager', 'aria-label': label},
      back, h('span', {class: 'page-no', 'aria-live': 'polite'}, 'page ' + page), fwd);
}

// Marks a measure of the User Timing API from `start` to now, after style
// and layout of what was drawn; the browser tests read these to report
// render times.
export function measure(name, start) {
  void document.body.offsetHeight;
  try {
    performance.measure(name, {start, end: performance.now()});
  } catch (e) {
    // Older engines lack the options form; the figure is only informative.
  }
}

// Shows an answer of the API in `section` (whose first child is its
// heading): render(body) gives what goes below the heading, followed by a
// raw JSON toggle, and the time to draw it is measured as `name`. A failure
// is put in words there and next to the form (`formError`); `missing` is
// what to say when this daemon lacks the endpoint.
export async function fill(section, request, render, name, formError, missing) {
  try {
    const body = await request;
    const t0 = performance.now();
    section.replaceChildren(section.firstChild, ...render(body), rawToggle(body));
    measure(name, t0);
  } catch (e) {
    if (e.name === 'AbortError') return;
    section.replaceChildren(section.firstChild, e.missing && missing ?
        h('p', {class: 'error'}, missing) : errorText(e));
    if (formError) formError.textContent = e.missing && missing ? '' : e.message;
  }
}

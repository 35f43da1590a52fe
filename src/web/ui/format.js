// Text forms for people: communities, AS paths, origin codes, ages. The
// daemon's JSON carries communities as 32-bit decimals and large ones as
// "(G,L1,L2)"; these turn them into the forms operators read and type.

// RFC 1997, RFC 3765, RFC 7999, RFC 8326, RFC 7611, RFC 9494.
export const WELL_KNOWN = new Map([
  [0xFFFF0000, 'GRACEFUL_SHUTDOWN'],
  [0xFFFF0001, 'ACCEPT_OWN'],
  [0xFFFF0006, 'LLGR_STALE'],
  [0xFFFF0007, 'NO_LLGR'],
  [0xFFFF029A, 'BLACKHOLE'],
  [0xFFFFFF01, 'NO_EXPORT'],
  [0xFFFFFF02, 'NO_ADVERTISE'],
  [0xFFFFFF03, 'NO_EXPORT_SUBCONFED'],
  [0xFFFFFF04, 'NOPEER'],
]);

// "4259840500 4294967041" -> [{text: '65000:500'}, {text: '65535:65281', name: 'NO_EXPORT'}].
// Tokens that are not 32-bit decimals are kept as they came.
export function communities(text) {
  const out = [];
  for (const tok of (text || '').split(/\s+/)) {
    if (!tok) continue;
    if (!/^\d{1,10}$/.test(tok) || Number(tok) > 0xFFFFFFFF) {
      out.push({text: tok});
      continue;
    }
    const n = Number(tok);
    out.push({text: Math.floor(n / 65536) + ':' + (n % 65536), name: WELL_KNOWN.get(n)});
  }
  return out;
}

// "(65000,1,2) (65000,3,4)" -> ['65000:1:2', '65000:3:4'].
export function largeCommunities(text) {
  const out = [];
  for (const tok of (text || '').split(/\s+/)) {
    if (!tok) continue;
    const m = /^\((\d+),(\d+),(\d+)\)$/.exec(tok);
    out.push(m ? m[1] + ':' + m[2] + ':' + m[3] : tok);
  }
  return out;
}

// "65001 65002 (64512 64513)" -> segments [{set: false, asns: [...]}, {set: true, ...}].
// Switches write a set as "{64512,64513}". The origin is the last AS of a
// sequence, or any member of a final set.
export function asPath(text) {
  const segs = [];
  const re = /\(([^)]*)\)|\{([^}]*)\}|(\S+)/g;
  let m;
  while ((m = re.exec(text || ''))) {
    const set = m[1] !== undefined ? m[1] : m[2];
    if (set !== undefined) {
      segs.push({set: true, asns: set.split(/[\s,]+/).filter(Boolean)});
    } else {
      const last = segs[segs.length - 1];
      if (last && !last.set) last.asns.push(m[3]);
      else segs.push({set: false, asns: [m[3]]});
    }
  }
  return segs;
}

const ORIGINS = {i: 'IGP', e: 'EGP', '?': 'incomplete'};
export function originName(code) {
  return ORIGINS[code] || code || '—';
}

export function isNever(ts) {
  return !ts || ts.startsWith('0001-01-01');
}

// RFC 3339 with up to nine fractional digits; Date reads three.
export function parseTime(ts) {
  if (isNever(ts)) return null;
  const t = Date.parse(ts.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(t) ? null : t;
}

export function relative(ts, now = Date.now()) {
  const t = parseTime(ts);
  if (t === null) return 'never';
  let s = Math.round((now - t) / 1000);
  const future = s < 0;
  s = Math.abs(s);
  let text;
  if (s < 5) return 'just now';
  if (s < 60) text = s + ' s';
  else if (s < 3600) text = Math.floor(s / 60) + ' min';
  else if (s < 86400) text = Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  else text = Math.floor(s / 86400) + ' d ' + Math.floor((s % 86400) / 3600) + ' h';
  return future ? 'in ' + text : text + ' ago';
}

export function exact(ts) {
  const t = parseTime(ts);
  if (t === null) return 'never';
  return new Date(t).toLocaleString() + ' (' + ts + ')';
}

export function count(n) {
  return Number(n).toLocaleString('en-US');
}

export function afiName(afi) {
  return Number(afi) === 6 ? 'IPv6' : 'IPv4';
}

// What the lookup box accepts: an address or a prefix, IPv4 or IPv6. The
// daemon checks again; this only catches typing slips before a request.
export function checkTarget(text) {
  const t = text.trim();
  if (!t) return 'type an address or a prefix';
  const [addr, len, extra] = t.split('/');
  if (extra !== undefined) return 'more than one “/” in “' + t + '”';
  let max;
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(addr)) {
    if (addr.split('.').some((o) => Number(o) > 255)) return 'an IPv4 octet is above 255';
    max = 32;
  } else if (addr.includes(':') && /^[0-9A-Fa-f:.]+(%[\w.-]+)?$/.test(addr)) {
    max = 128;
  } else {
    return '“' + t + '” is not an IP address or prefix';
  }
  if (len !== undefined && (!/^\d{1,3}$/.test(len) || Number(len) > max)) {
    return 'prefix length must be 0..' + max;
  }
  return '';
}

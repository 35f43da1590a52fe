// The JSON API as the page uses it: one GET per call, failures turned into
// errors whose message an operator can read next to the input.

export class ApiError extends Error {
  constructor(message, status, missing) {
    super(message);
    this.status = status;
    this.missing = missing;  // the route does not exist on this daemon
  }
}

// `path` is built by the caller with encodeURIComponent for every segment
// taken from input or data; `params` is an object or URLSearchParams.
export async function get(path, params, signal) {
  const q = params ? new URLSearchParams(params).toString() : '';
  let res;
  try {
    res = await fetch(path + (q ? '?' + q : ''), {signal, headers: {Accept: 'application/json'}});
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError('the daemon did not answer (' + e.message + ')', 0);
  }
  const type = res.headers.get('Content-Type') || '';
  if (!type.startsWith('application/json')) {
    if (res.status === 404) {
      throw new ApiError('this daemon does not serve ' + path + ' (it may be older than this page)',
          404, true);
    }
    throw new ApiError('HTTP ' + res.status + ' from ' + path, res.status);
  }
  let body;
  try {
    body = await res.json();
  } catch (e) {
    throw new ApiError('unreadable answer from ' + path + ': ' + e.message, res.status);
  }
  if (!res.ok) {
    const msg = body && body.error && body.error.message;
    throw new ApiError(msg ? String(msg) : 'HTTP ' + res.status, res.status);
  }
  return body;
}

export const seg = encodeURIComponent;

// Vantage ids, for the forms' selectors.
let vantageList = null;
export async function vantageIds(signal) {
  if (!vantageList) {
    vantageList = get('/v1/vantages', null, signal).then((vs) => vs.map((v) => v.id))
        .catch((e) => {
          vantageList = null;
          throw e;
        });
  }
  return vantageList;
}

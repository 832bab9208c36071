// Requests to qiro-webapi: JSON calls of /webapi with the bearer token, and
// the host's interface listing. Every failure becomes an ApiError with the
// answer's code.
export class ApiError extends Error {
  constructor(code, detail) {
    super(`request failed with ${code}`);
    this.code = code;
    this.detail = detail;
  }
}

let token = sessionStorage.getItem('qiro-token') || '';

export function setToken(value) {
  token = value;
  sessionStorage.setItem('qiro-token', value);
}

export function hasToken() { return token !== ''; }

async function send(path, init) {
  let response;
  try {
    response = await fetch(path, {
      ...init,
      headers: { ...(init.headers || {}), Authorization: `Bearer ${token}` },
      cache: 'no-store',
    });
  } catch (e) {
    throw new ApiError('network', null);
  }
  let answer;
  try {
    answer = await response.json();
  } catch (e) {
    throw new ApiError(response.status, null);
  }
  if (!answer || answer.success !== true) {
    const error = (answer && answer.error) || {};
    throw new ApiError(error.code ?? response.status, error.detail ?? null);
  }
  return answer.data;
}

export function call(api, method, params, lang) {
  return send('/webapi', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ api, version: 1, method, lang, params: params || {} }),
  });
}

export function interfaces() {
  return send('/host/interfaces', { method: 'GET' });
}

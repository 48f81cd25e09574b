import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, LOST_CONNECTION, request, upload } from './api';

interface Seen { url: string; init: RequestInit }
let seen: Seen[];

function reply(status: number, statusText: string, body: string) {
  vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    return new Response(status === 204 ? null : body, { status, statusText });
  }));
}

beforeEach(() => {
  seen = [];
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const header = (s: Seen, name: string) => new Headers(s.init.headers).get(name);
const failure = (p: Promise<unknown>): Promise<ApiError> =>
  p.then(() => { throw new Error('the call did not fail'); }, (x: ApiError) => x);

describe('request', () => {
  it.each(['GET', 'POST', 'PATCH', 'DELETE'])('sends X-Pelrin: 1 and the cookie on %s', async (method) => {
    reply(200, 'OK', '{"ok":true}');
    await request(method, '/api/x');
    expect(header(seen[0], 'X-Pelrin')).toBe('1');
    expect(seen[0].init.credentials).toBe('same-origin');
    expect(seen[0].init.method).toBe(method);
  });

  it('sends a body as JSON', async () => {
    reply(200, 'OK', '{"id":"u_1"}');
    const r = await request<{ id: string }>('POST', '/api/login', { body: { username: 'a', password: 'b' } });
    expect(r.id).toBe('u_1');
    expect(header(seen[0], 'Content-Type')).toBe('application/json');
    expect(seen[0].init.body).toBe('{"username":"a","password":"b"}');
  });

  it('sends no body and no content type without one', async () => {
    reply(200, 'OK', '{}');
    await request('POST', '/api/logout');
    expect(seen[0].init.body).toBeUndefined();
    expect(header(seen[0], 'Content-Type')).toBeNull();
  });

  it.each([
    ['the error member', 409, 'Conflict', '{"error":"another step is running"}', 'another step is running'],
    ['the status text without an error member', 404, 'Not Found', '{"nope":1}', 'Not Found'],
    ['the status text for an unparsable reply', 503, 'Service Unavailable', 'UI not built. Run: make ui',
      'Service Unavailable'],
    ['the status text for an empty error', 400, 'Bad Request', '{"error":""}', 'Bad Request'],
    ['the status text for a non-text error', 400, 'Bad Request', '{"error":{"x":1}}', 'Bad Request'],
    ['the status text for a null reply', 500, 'Internal Server Error', 'null', 'Internal Server Error'],
  ])('fails with %s', async (_, status, statusText, body, message) => {
    reply(status, statusText, body);
    const e = await failure(request('GET', '/api/x'));
    expect(e).toBeInstanceOf(ApiError);
    expect(e.message).toBe(message);
    expect(e.status).toBe(status);
  });

  it('counts an unparsable success reply as an empty object', async () => {
    reply(200, 'OK', '<html>');
    expect(await request('GET', '/api/x')).toEqual({});
  });

  it('keeps a literal null reply (the share list of a user who sees none)', async () => {
    reply(200, 'OK', 'null\n');
    expect(await request('GET', '/api/shares')).toBeNull();
  });

  it('fails with the lost-connection text when nothing can be sent', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    }));
    const e = await failure(request('GET', '/api/system'));
    expect(e).toBeInstanceOf(ApiError);
    expect(e.message).toBe(LOST_CONNECTION);
    expect(e.message).toBe('Lost connection to the NAS. It may be restarting.');
  });
});

describe('uploads', () => {
  class FakeXHR {
    static last: FakeXHR;
    method = '';
    url = '';
    headers: Record<string, string> = {};
    body: unknown;
    status = 201;
    statusText = 'Created';
    responseText = '{"saved":["a.txt","b.txt"]}';
    withCredentials = false;
    private listeners: Record<string, () => void> = {};
    upload = {
      listeners: {} as Record<string, (e: ProgressEvent) => void>,
      addEventListener(type: string, fn: (e: ProgressEvent) => void) { this.listeners[type] = fn; },
    };
    constructor() { FakeXHR.last = this; }
    open(method: string, url: string) { this.method = method; this.url = url; }
    setRequestHeader(k: string, v: string) { this.headers[k] = v; }
    addEventListener(type: string, fn: () => void) { this.listeners[type] = fn; }
    send(body: unknown) {
      this.body = body;
      queueMicrotask(() => {
        this.upload.listeners.progress?.({ lengthComputable: true, loaded: 5, total: 10 } as ProgressEvent);
        this.listeners[FakeXHR.fail ? 'error' : 'load']?.();
      });
    }
    static fail = false;
  }

  beforeEach(() => {
    FakeXHR.fail = false;
    vi.stubGlobal('XMLHttpRequest', FakeXHR);
  });

  it('sends one multipart form with a file field per file, the header and progress', async () => {
    const progress: number[] = [];
    const files = [new File(['a'], 'a.txt'), new File(['bb'], 'b.txt')];
    const r = await upload('Family/Trips', files, (p) => progress.push(p.loaded / p.total));
    expect(r.saved).toEqual(['a.txt', 'b.txt']);
    const x = FakeXHR.last;
    expect(x.method).toBe('POST');
    expect(x.url).toBe('/api/files/upload?path=Family%2FTrips');
    expect(x.headers).toEqual({ 'X-Pelrin': '1' }); // the browser writes the multipart content type
    const form = x.body as FormData;
    expect(form.getAll('file').map((f) => (f as File).name)).toEqual(['a.txt', 'b.txt']);
    expect(progress).toEqual([0.5]);
  });

  it('fails with the lost-connection text when the upload cannot be sent', async () => {
    FakeXHR.fail = true;
    const e = await failure(upload('Family', [new File(['a'], 'a.txt')], () => {}));
    expect(e.message).toBe(LOST_CONNECTION);
  });

  it('goes through fetch without a progress callback', async () => {
    reply(201, 'Created', '{"saved":["a.txt"]}');
    await upload('Family', [new File(['a'], 'a.txt')]);
    expect(seen[0].url).toBe('/api/files/upload?path=Family');
    expect(seen[0].init.body).toBeInstanceOf(FormData);
    expect(header(seen[0], 'X-Pelrin')).toBe('1');
  });
});

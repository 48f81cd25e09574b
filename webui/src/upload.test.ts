import { describe, expect, it } from 'vitest';
import { Cancelled, Lost, Refused, ResumableUpload, type Reply, type Send, type Sent } from './upload';

// A tus endpoint in memory. A piece can be cut off after `cutAfter` bytes
// (the connection drops), or held until the test lets it go.
class FakeServer {
  data = new Uint8Array(0);
  length = -1;
  offset = 0;
  calls: string[] = [];
  cutAfter: number | null = null;
  hold: Promise<void> | null = null;
  refuseCreate = 0;

  send: Send = (method, url, headers, body) => {
    this.calls.push(`${method} ${method === 'PATCH' ? headers['Upload-Offset'] : url}`);
    let aborted = false;
    let abort: () => void = () => {
      aborted = true;
    };
    const reply = (async (): Promise<Reply> => {
      const lost = new Promise<never>((_, reject) => {
        abort = () => reject(new Lost());
      });
      if (aborted) throw new Lost();
      const ok = (status: number, h: Record<string, string> = {}, text = ''): Reply =>
        ({ status, header: (n) => h[n] ?? null, text });
      expect(headers['Tus-Resumable']).toBe('1.0.0');
      expect(headers['X-Pelrin']).toBe('1');
      if (method === 'POST') {
        if (this.refuseCreate) return ok(this.refuseCreate, {}, JSON.stringify({ error: 'you do not have access to do that here' }));
        this.length = Number(headers['Upload-Length']);
        this.data = new Uint8Array(this.length);
        return ok(201, { Location: '/api/files/tus/abc' });
      }
      if (method === 'HEAD') return ok(200, { 'Upload-Offset': String(this.offset) });
      if (method === 'DELETE') return ok(204);
      const from = Number(headers['Upload-Offset']);
      if (from !== this.offset) return ok(409);
      const bytes = new Uint8Array(await body!.arrayBuffer());
      if (this.hold) await Promise.race([this.hold, lost]);
      if (this.cutAfter !== null) {
        const n = Math.min(this.cutAfter, bytes.length);
        this.cutAfter = null;
        this.data.set(bytes.subarray(0, n), from);
        this.offset += n;
        throw new Lost();
      }
      this.data.set(bytes, from);
      this.offset += bytes.length;
      return ok(204, { 'Upload-Offset': String(this.offset) });
    })();
    return { reply, abort: () => abort() } satisfies Sent;
  };
}

const fileOf = (n: number) => {
  const bytes = new Uint8Array(n).map((_, i) => (i * 7) & 0xff);
  return Object.assign(new Blob([bytes]), { name: 'movie é.mkv' });
};

describe('resumable upload', () => {
  it('sends the file in pieces with its name and ends with every byte in place', async () => {
    const srv = new FakeServer();
    const progress: number[] = [];
    const up = new ResumableUpload(fileOf(25), 'Photos/in', {
      send: srv.send, piece: 10, onProgress: (sent) => progress.push(sent),
    });
    await up.run();
    expect(up.state).toBe('done');
    expect(srv.calls).toEqual(['POST /api/files/tus?path=Photos%2Fin', 'PATCH 0', 'PATCH 10', 'PATCH 20']);
    expect(Array.from(srv.data)).toEqual(Array.from(new Uint8Array(25).map((_, i) => (i * 7) & 0xff)));
    expect(progress.at(-1)).toBe(25);
  });

  it('goes on from the offset the server reports after a dropped connection', async () => {
    const srv = new FakeServer();
    srv.cutAfter = 4;
    const up = new ResumableUpload(fileOf(25), 'Photos', { send: srv.send, piece: 10, retryDelays: [0] });
    await up.run();
    expect(srv.calls).toEqual(['POST /api/files/tus?path=Photos', 'PATCH 0', 'HEAD /api/files/tus/abc',
      'PATCH 4', 'PATCH 14', 'PATCH 24']);
    expect(srv.data[24]).toBe((24 * 7) & 0xff);
  });

  it('gives up after the last retry', async () => {
    const srv = new FakeServer();
    const up = new ResumableUpload(fileOf(5), 'Photos', {
      send: (m, u, h, b) => (m === 'POST' ? srv.send(m, u, h, b) : { reply: Promise.reject(new Lost()), abort: () => {} }),
      retryDelays: [0, 0],
    });
    await expect(up.run()).rejects.toThrow('The connection to the NAS was lost.');
    expect(up.state).toBe('failed');
  });

  it('pauses the piece in flight and resumes from where the server stands', async () => {
    const srv = new FakeServer();
    let release = () => {};
    srv.hold = new Promise<void>((r) => (release = r));
    const states: string[] = [];
    const up = new ResumableUpload(fileOf(20), 'Photos', { send: srv.send, piece: 10, onState: (s) => states.push(s) });
    const done = up.run();
    await new Promise((r) => setTimeout(r, 10));
    up.pause();
    srv.hold = null;
    release();
    await new Promise((r) => setTimeout(r, 10));
    expect(srv.offset).toBe(0);
    up.resume();
    await done;
    expect(states).toEqual(['paused', 'uploading', 'done']);
    expect(srv.calls).toEqual(['POST /api/files/tus?path=Photos', 'PATCH 0', 'HEAD /api/files/tus/abc',
      'PATCH 0', 'PATCH 10']);
  });

  it('cancels: the upload is deleted and the run ends as cancelled', async () => {
    const srv = new FakeServer();
    srv.hold = new Promise<void>(() => {});
    const up = new ResumableUpload(fileOf(20), 'Photos', { send: srv.send, piece: 10 });
    const done = up.run();
    await new Promise((r) => setTimeout(r, 10));
    await up.cancel();
    await expect(done).rejects.toBeInstanceOf(Cancelled);
    expect(srv.calls.at(-1)).toBe('DELETE /api/files/tus/abc');
  });

  it('reports a refusal with the agent\'s words', async () => {
    const srv = new FakeServer();
    srv.refuseCreate = 403;
    const up = new ResumableUpload(fileOf(5), 'Photos', { send: srv.send });
    const err = await up.run().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Refused);
    expect((err as Refused).message).toBe('you do not have access to do that here');
    expect((err as Refused).status).toBe(403);
  });
});

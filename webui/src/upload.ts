// Resumable uploads for large files over the agent's tus 1.0 endpoint:
// the file goes up in pieces; a dropped connection, a closed lid or a
// pause only costs the piece in flight, and the upload goes on from the
// offset the agent reports. Small files keep the one-request upload.

/** Files from this size on go up resumably. */
export const RESUMABLE_FROM = 16 * 1024 * 1024;
/** The size of one piece. */
export const PIECE = 16 * 1024 * 1024;

export interface Reply {
  status: number;
  header: (name: string) => string | null;
  text: string;
}

/** One request in flight; abort() makes its promise reject. */
export interface Sent {
  reply: Promise<Reply>;
  abort: () => void;
}

export type Send = (method: string, url: string, headers: Record<string, string>, body?: Blob,
                     onProgress?: (loaded: number) => void) => Sent;

export class Lost extends Error {}
export class Cancelled extends Error {}
export class Refused extends Error {
  constructor(message: string, readonly status: number) {
    super(message);
  }
}

/** XMLHttpRequest: fetch has no upload progress. */
export const sendXHR: Send = (method, url, headers, body, onProgress) => {
  const xhr = new XMLHttpRequest();
  const reply = new Promise<Reply>((resolve, reject) => {
    xhr.open(method, url);
    xhr.withCredentials = true;
    for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
    if (onProgress) xhr.upload.addEventListener('progress', (e) => onProgress(e.loaded));
    xhr.addEventListener('load', () =>
      resolve({ status: xhr.status, header: (n) => xhr.getResponseHeader(n), text: xhr.responseText }));
    const lost = () => reject(new Lost());
    xhr.addEventListener('error', lost);
    xhr.addEventListener('abort', lost);
    xhr.addEventListener('timeout', lost);
    xhr.send(body ?? null);
  });
  return { reply, abort: () => xhr.abort() };
};

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

function refusal(r: Reply): Refused {
  let message = '';
  try {
    const data = JSON.parse(r.text) as { error?: unknown };
    if (typeof data.error === 'string') message = data.error;
  } catch {
    // not JSON: the status speaks
  }
  return new Refused(message || `Upload failed (${r.status})`, r.status);
}

export type State = 'uploading' | 'paused' | 'done' | 'cancelled' | 'failed';

export interface Options {
  send?: Send;
  piece?: number;
  onProgress?: (sent: number, total: number) => void;
  onState?: (s: State) => void;
  /** Waits between attempts after a lost connection (milliseconds). */
  retryDelays?: number[];
}

/** One file sent resumably into a folder (a console path). */
export class ResumableUpload {
  state: State = 'uploading';
  private url = '';
  private offset = 0;
  private inFlight: Sent | null = null;
  private wake: (() => void) | null = null;
  private readonly send: Send;
  private readonly piece: number;
  private readonly headers = { 'X-Pelrin': '1', 'Tus-Resumable': '1.0.0' };

  constructor(readonly file: Blob & { name: string }, readonly folder: string, private readonly opts: Options = {}) {
    this.send = opts.send ?? sendXHR;
    this.piece = opts.piece ?? PIECE;
  }

  /** Resolves once the file is in place; rejects when refused or cancelled. */
  async run(): Promise<void> {
    const delays = this.opts.retryDelays ?? [1000, 2000, 5000, 10000, 20000, 30000];
    let failures = 0;
    for (;;) {
      if (this.state === 'cancelled') throw new Cancelled('Upload cancelled');
      if (this.state === 'paused') {
        await new Promise<void>((resolve) => (this.wake = resolve));
        continue;
      }
      try {
        if (await this.step()) {
          this.setState('done');
          return;
        }
        failures = 0;
      } catch (e) {
        if (!(e instanceof Lost)) {
          this.setState('failed');
          throw e;
        }
        if (this.state !== 'uploading') continue;  // paused or cancelled meanwhile
        if (failures >= delays.length) {
          this.setState('failed');
          throw new Lost('The connection to the NAS was lost.');
        }
        await new Promise((r) => setTimeout(r, delays[failures++]));
        this.offset = -1;  // ask where the upload stands before going on
      }
    }
  }

  pause() {
    if (this.state !== 'uploading') return;
    this.setState('paused');
    this.inFlight?.abort();
  }

  resume() {
    if (this.state !== 'paused') return;
    this.setState('uploading');
    this.offset = -1;
    this.wake?.();
    this.wake = null;
  }

  async cancel() {
    if (this.state === 'done' || this.state === 'cancelled') return;
    this.setState('cancelled');
    this.inFlight?.abort();
    this.wake?.();
    this.wake = null;
    if (this.url) {
      try {
        await this.send('DELETE', this.url, this.headers).reply;
      } catch {
        // gone with the connection: the agent expires it
      }
    }
  }

  private setState(s: State) {
    this.state = s;
    this.opts.onState?.(s);
  }

  private async call(method: string, headers: Record<string, string>, body?: Blob,
                     onProgress?: (loaded: number) => void): Promise<Reply> {
    const sent = this.send(method, this.url || '/api/files/tus?path=' + encodeURIComponent(this.folder),
      { ...this.headers, ...headers }, body, onProgress);
    this.inFlight = sent;
    try {
      return await sent.reply;
    } finally {
      this.inFlight = null;
    }
  }

  /** One request; true once the last byte is in. */
  private async step(): Promise<boolean> {
    const size = this.file.size;
    if (!this.url) {
      const r = await this.call('POST', {
        'Upload-Length': String(size),
        'Upload-Metadata': 'filename ' + b64(this.file.name),
      });
      if (r.status !== 201 || !r.header('Location')) throw refusal(r);
      this.url = r.header('Location') ?? '';
      this.offset = 0;
      this.opts.onProgress?.(0, size);
      return size === 0;  // an empty file is complete once created
    }
    if (this.offset < 0) {
      const r = await this.call('HEAD', {});
      if (r.status !== 200) throw new Refused('The upload is no longer on the NAS; start it again.', r.status);
      this.offset = Number(r.header('Upload-Offset') ?? '0');
      this.opts.onProgress?.(this.offset, size);
    }
    const from = this.offset;
    const to = Math.min(size, from + this.piece);
    const r = await this.call('PATCH', {
      'Upload-Offset': String(from),
      'Content-Type': 'application/offset+octet-stream',
    }, this.file.slice(from, to), (loaded) => this.opts.onProgress?.(from + loaded, size));
    if (r.status === 409) {
      // Out of step, or the agent still finishing the piece cut off by a
      // pause: ask again in a moment.
      this.offset = -1;
      await new Promise((res) => setTimeout(res, 300));
      return false;
    }
    if (r.status !== 204) throw refusal(r);
    this.offset = Number(r.header('Upload-Offset') ?? String(to));
    this.opts.onProgress?.(this.offset, size);
    return this.offset >= size;
  }
}

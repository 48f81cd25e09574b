// Every call to the agent goes through `request`: it always sends the
// X-Pelrin header (the agent refuses changing calls without it), sends bodies
// as JSON or, for uploads, as the browser-built multipart form, and turns a
// failed reply into an ApiError carrying the agent's own message.
import type {
  AppAction, AppsReply, BackupsReply, Entry, FileJob, InstallerState, Listing, NewBackupJob,
  NewUser, PendingSignIn, SessionReply, Share, ShareInfo, SignInEntry, SystemReply, TotpConfirmed, TotpStart,
  TlsProbe, TlsSettings, TrashListing, User, UserPatch, UserRow,
} from './types';

export const LOST_CONNECTION = 'Lost connection to the NAS. It may be restarting.';

export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export interface UploadProgress {
  loaded: number;
  total: number;
}

export interface RequestOptions {
  /** Sent as JSON. */
  body?: unknown;
  /** Sent as multipart/form-data; the browser writes the boundary. */
  form?: FormData;
  /** Upload progress; fetch has no upload events, so this goes through XMLHttpRequest. */
  onUploadProgress?: (p: UploadProgress) => void;
}

interface RawReply {
  status: number;
  statusText: string;
  text: string;
}

class SendFailed extends Error {}

async function viaFetch(method: string, path: string, headers: Record<string, string>,
                        body: BodyInit | undefined): Promise<RawReply> {
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body, credentials: 'same-origin' });
  } catch {
    throw new SendFailed();
  }
  let text = '';
  try {
    text = await res.text();
  } catch {
    // A reply cut off mid-body parses as nothing, like any unreadable reply.
  }
  return { status: res.status, statusText: res.statusText, text };
}

function viaXHR(method: string, path: string, headers: Record<string, string>,
                body: XMLHttpRequestBodyInit | undefined,
                onProgress: (p: UploadProgress) => void): Promise<RawReply> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, path);
    xhr.withCredentials = true;
    for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable) onProgress({ loaded: e.loaded, total: e.total });
    });
    xhr.addEventListener('load', () =>
      resolve({ status: xhr.status, statusText: xhr.statusText, text: xhr.responseText }));
    const fail = () => reject(new SendFailed());
    xhr.addEventListener('error', fail);
    xhr.addEventListener('abort', fail);
    xhr.addEventListener('timeout', fail);
    xhr.send(body ?? null);
  });
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { 'X-Pelrin': '1' };
  let body: BodyInit | undefined;
  if (opts.form) {
    body = opts.form;
  } else if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  let raw: RawReply;
  try {
    raw = opts.onUploadProgress
      ? await viaXHR(method, path, headers, body as XMLHttpRequestBodyInit, opts.onUploadProgress)
      : await viaFetch(method, path, headers, body);
  } catch (e) {
    if (e instanceof SendFailed) throw new ApiError(LOST_CONNECTION, 0);
    throw e;
  }
  let data: unknown = {};
  if (raw.text !== '') {
    try {
      data = JSON.parse(raw.text);
    } catch {
      data = {};
    }
  }
  if (raw.status < 200 || raw.status > 299) {
    const err = data !== null && typeof data === 'object' ? (data as { error?: unknown }).error : undefined;
    const message = typeof err === 'string' && err !== '' ? err : raw.statusText;
    throw new ApiError(message || `Request failed (${raw.status})`, raw.status);
  }
  return data as T;
}

/** The message to show for any failure, thrown by `request` or not. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

const q = encodeURIComponent;

// Sessions
export const getSession = () => request<SessionReply>('GET', '/api/session');
export const setup = (b: { username: string; password: string; fullName: string }) =>
  request<User>('POST', '/api/setup', { body: b });
export const login = (b: { username: string; password: string }) =>
  request<User | PendingSignIn>('POST', '/api/login', { body: b });
export const loginCode = (token: string, code: string) =>
  request<User>('POST', '/api/login/code', { body: { token, code } });
export const logout = () => request<{ ok: boolean }>('POST', '/api/logout');

// System
export const getSystem = () => request<SystemReply>('GET', '/api/system');
export const power = (action: 'restart' | 'shutdown' | 'mycloud') =>
  request<{ message: string }>('POST', '/api/system/power', { body: { action } });

// Shares and files
export const getShares = async () => (await request<ShareInfo[] | null>('GET', '/api/shares')) ?? [];
export const createShare = (b: { name: string; description: string }) =>
  request<Share>('POST', '/api/shares', { body: b });
export const listFolder = async (path: string): Promise<Listing> => {
  const l = await request<Listing>('GET', '/api/files?path=' + q(path));
  return { ...l, entries: (l.entries ?? []) as Entry[] };
};
export const downloadURL = (path: string) => '/api/files/download?path=' + q(path);
/** A folder, or the named items in it, as one zip. */
export const zipURL = (folder: string, names: string[] = []) =>
  '/api/files/zip?path=' + q(folder) + names.map((n) => '&name=' + q(n)).join('');
export const mkdir = (path: string, name: string) =>
  request<{ ok: boolean }>('POST', '/api/files/mkdir', { body: { path, name } });
export const rename = (path: string, name: string) =>
  request<{ ok: boolean }>('POST', '/api/files/rename', { body: { path, name } });
export const trash = (path: string) =>
  request<{ ok: boolean }>('POST', '/api/files/delete', { body: { path } });
export const upload = (folder: string, files: File[], onUploadProgress?: (p: UploadProgress) => void) => {
  const form = new FormData();
  for (const f of files) form.append('file', f, f.name);
  return request<{ saved: string[] | null }>('POST', '/api/files/upload?path=' + q(folder),
    { form, onUploadProgress });
};
export const getTrash = async (share: string): Promise<TrashListing> => {
  const t = await request<TrashListing>('GET', '/api/files/trash?path=' + q(share));
  return { ...t, entries: t.entries ?? [] };
};
/** Puts an item back where it was, or into folder `to` of the same share; the path it came back as. */
export const restore = (share: string, name: string, to?: string) =>
  request<{ path: string }>('POST', '/api/files/trash/restore', { body: to ? { path: share, name, to } : { path: share, name } });
/** Removes the named items for good, or the whole trash when names is empty. */
export const emptyTrash = (share: string, names: string[] = []) =>
  request<{ removed: number }>('POST', '/api/files/trash/empty', { body: { path: share, names } });
export const transfer = (kind: 'move' | 'copy', paths: string[], to: string) =>
  request<FileJob>('POST', '/api/files/' + kind, { body: { paths, to } });
export const getJob = (id: string) => request<FileJob>('GET', '/api/files/jobs/' + q(id));

// Users
export const getUsers = () => request<UserRow[]>('GET', '/api/users');
export const createUser = (u: NewUser) => request<User>('POST', '/api/users', { body: u });
export const updateUser = (id: string, p: UserPatch) =>
  request<User>('PATCH', '/api/users/' + q(id), { body: p });
export const deleteUser = (id: string) => request<{ ok: boolean }>('DELETE', '/api/users/' + q(id));
export const startTotp = (id: string) => request<TotpStart>('POST', `/api/users/${q(id)}/totp`);
export const confirmTotp = (id: string, code: string) =>
  request<TotpConfirmed>('POST', `/api/users/${q(id)}/totp/confirm`, { body: { code } });
/** One's own needs a current code; an admin turns a member's off without one. */
export const totpOff = (id: string, code?: string) =>
  request<User>('POST', `/api/users/${q(id)}/totp/off`, code === undefined ? {} : { body: { code } });
export const signInHistory = async (id: string) =>
  (await request<SignInEntry[] | null>('GET', `/api/users/${q(id)}/history`)) ?? [];

// Apps
export const getApps = () => request<AppsReply>('GET', '/api/apps');
export const appAction = (id: string, action: AppAction) =>
  request<AppsReply>('POST', `/api/apps/${q(id)}/${action}`);
export const appLogs = (id: string) => request<{ lines: string[] | null }>('GET', `/api/apps/${q(id)}/logs`);

// Backups
export const getBackups = () => request<BackupsReply>('GET', '/api/backups');
export const createBackup = (j: NewBackupJob) => request<BackupsReply>('POST', '/api/backups', { body: j });
export const runBackup = (id: string) => request<BackupsReply>('POST', `/api/backups/${q(id)}/run`);
export const setBackupEnabled = (id: string, enabled: boolean) =>
  request<BackupsReply>('POST', `/api/backups/${q(id)}/enabled`, { body: { enabled } });
export const deleteBackup = (id: string) => request<BackupsReply>('DELETE', '/api/backups/' + q(id));

// Installer
export const getInstaller = () => request<InstallerState>('GET', '/api/installer');
export const installerChecks = () => request<InstallerState>('POST', '/api/installer/checks');
export const installerBackup = () => request<InstallerState>('POST', '/api/installer/backup');
export const installerAck = (acknowledge: boolean) =>
  request<InstallerState>('POST', '/api/installer/ack', { body: { acknowledge } });
export const installerPractice = () => request<InstallerState>('POST', '/api/installer/practice');
export const installerInstall = (confirm: string) =>
  request<InstallerState>('POST', '/api/installer/install', { body: { confirm } });

// HTTPS
export const getTlsProbe = () => request<TlsProbe>('GET', '/api/tls');
export const getTlsSettings = () => request<TlsSettings>('GET', '/api/tls/settings');
export const uploadTlsPair = (certificate: string, key: string) =>
  request<TlsSettings>('POST', '/api/tls/certificate', { body: { certificate, key } });
export const useOwnCertificate = () => request<TlsSettings>('DELETE', '/api/tls/certificate');
export const setHttpsOnly = (enabled: boolean) =>
  request<TlsSettings>('POST', '/api/tls/https-only', { body: { enabled } });
export const TLS_CERTIFICATE_URL = '/api/tls/certificate.pem';

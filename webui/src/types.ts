// The JSON the agent sends and accepts, member for member. Times are RFC 3339
// text; byte counts are plain numbers (64-bit on the agent, but far below
// 2^53 on a two-bay box).

export type Role = 'admin' | 'member';
export type Access = 'rw' | 'ro';
export type AccessOrNone = Access | 'none';
export type Platform = '' | 'wdos5' | 'kexec';

export interface User {
  id: string;
  username: string;
  fullName: string;
  email: string;
  role: Role;
  access: Record<string, Access> | null;
  quotaGB: number;
  disabled: boolean;
  createdAt: string;
  lastLogin: string;
  /** Two-step sign-in is on; absent while off. */
  totp?: boolean;
}

/** The reply to a right password of a user with two-step sign-in on. */
export interface PendingSignIn {
  totp: true;
  token: string;
}

/** A second step being set up: the secret as an otpauth URI and as base32 text. */
export interface TotpStart {
  secret: string;
  uri: string;
}

export interface TotpConfirmed {
  recoveryCodes: string[];
  user: User;
}

/** One sign-in or failed attempt, newest first in a history. */
export interface SignInEntry {
  time: string;
  address: string;
  result: string;
}

export interface UserRow extends User {
  usedBytes: number;
}

export interface SessionReply {
  hostname: string;
  ip: string;
  needsSetup: boolean;
  platform: Platform;
  readOnly?: boolean;
  sim: boolean;
  user?: User;
  version: string;
}

export interface NewUser {
  username: string;
  fullName: string;
  email: string;
  role: Role;
  password: string;
  access: Record<string, Access>;
  quotaGB: number;
}

export interface UserPatch {
  fullName?: string;
  email?: string;
  role?: Role;
  password?: string;
  access?: Record<string, Access>;
  quotaGB?: number;
  disabled?: boolean;
}

export interface DiskHealth {
  dev: string;
  model: string;
  serial: string;
  sizeBytes: number;
  passed: boolean;
  reallocated: number;
  pending: number;
  tempC: number;
  powerOnHours: number;
  smartUnavailable?: boolean;
  evidence: string;
  error?: string;
}

export interface RAIDArray {
  name: string;
  level: string;
  members: string;
  state: string;
  clean: boolean;
  activity?: string;
  readOnly?: boolean;
}

export interface Volume {
  mount: string;
  totalBytes: number;
  freeBytes: number;
  readOnly: boolean;
}

export interface ShareRow {
  access: Access;
  bytes: number;
  items: number;
  name: string;
  tone: string;
}

export interface ShareInfo extends ShareRow {
  description: string;
}

export interface Share {
  name: string;
  description: string;
  tone: string;
  createdAt: string;
}

export interface ServiceRow {
  id: string;
  label: string;
  state: string;
}

export interface SystemReply {
  cpu: number;
  disks?: DiskHealth[];
  hostname: string;
  ip: string;
  memTotal: number;
  memUsed: number;
  model: string;
  netRx: number;
  netTx: number;
  raid: RAIDArray[];
  services: ServiceRow[];
  shares: ShareRow[];
  sim: boolean;
  temps: Record<string, number>;
  uptimeSec: number;
  version: string;
  volume: Volume;
}

export type FileKind =
  | 'folder' | 'pdf' | 'doc' | 'sheet' | 'slides' | 'image' | 'video' | 'audio'
  | 'archive' | 'code' | string;

export interface Entry {
  name: string;
  path: string;
  dir: boolean;
  size: number;
  modified: string;
  kind: FileKind;
  items: number;
}

export interface Listing {
  access: Access;
  entries: Entry[];
  path: string;
}

// Apps

export interface Mount {
  share: string;
  path: string;
  ro: boolean;
}

export interface InstalledApp {
  id: string;
  version: string;
  status: 'running' | 'stopped';
  installedAt: string;
  latest?: string;
}

export interface AppView {
  id: string;
  name: string;
  category: string;
  summary: string;
  image: string;
  version: string;
  port: number;
  memMB: number;
  icon: string;
  tone: string;
  mounts: Mount[] | null;
  hostNet?: boolean;
  installed?: InstalledApp;
  stats?: { cpu: number; memMB: number };
}

export interface Budget {
  totalMB: number;
  reserveMB: number;
  appsMB: number;
  freeMB: number;
}

export interface AppsReply {
  apps: AppView[];
  available: boolean;
  budget: Budget;
  dataDir: string;
  unavailableReason: string;
}

export type AppAction = 'install' | 'remove' | 'start' | 'stop' | 'restart' | 'update';

// Backups

export type BackupKind = 'usb' | 'cloud' | 'remote';
export type Schedule = 'hourly' | 'daily' | 'weekly' | 'manual';

export interface BackupRun {
  id: string;
  jobId: string;
  started: string;
  finished?: string;
  status: 'running' | 'ok' | 'failed';
  bytes: number;
  files: number;
  message?: string;
  version?: string;
}

export interface BackupJob {
  id: string;
  name: string;
  kind: BackupKind;
  shares: string[] | null;
  target: string;
  schedule: Schedule;
  hour: number;
  keep: number;
  enabled: boolean;
  created: string;
  running: boolean;
  last?: BackupRun;
  lastOk?: BackupRun;
}

export interface NewBackupJob {
  name: string;
  kind: BackupKind;
  shares: string[];
  target: string;
  schedule: Schedule;
  hour: number;
  keep: number;
}

export interface BackupsReply {
  jobs: BackupJob[] | null;
  raid: RAIDArray[] | null;
  recent: BackupRun[] | null;
  usbDrives: string[] | null;
}

// Installer

export interface CheckResult {
  id: string;
  title: string;
  kind: 'blocker' | 'warning';
  status: 'pass' | 'fail' | 'warn' | 'pending';
  summary: string;
  source: string;
  evidence: string;
  fix?: string;
  action?: string;
}

export interface Board {
  id: string;
  displayName: string;
  hardwareValidated: boolean;
  notes?: string;
}

export interface Report {
  at: string;
  board?: Board;
  results: CheckResult[] | null;
  blockersOpen: number;
  warningsOpen: number;
  releaseVersion?: string;
  minFreeBytes: number;
  hardwareReady: boolean;
}

export interface BackupPart {
  dev: string;
  name: string;
  bytes: number;
  ok: boolean;
  error?: string;
}

export interface BackupRecord {
  at: string;
  dir: string;
  parts: BackupPart[] | null;
  ok: boolean;
}

export interface Step {
  id: string;
  title: string;
  target: string;
  detail: string;
  status: '' | 'planned' | 'running' | 'ok' | 'failed' | string;
  evidence?: string;
}

export interface InstallJob {
  kind: 'backup' | 'practice' | 'install';
  running: boolean;
  progress: number;
  message: string;
  started: string;
  error?: string;
}

export type Stage = 'preflight' | 'practice' | 'install' | 'done' | 'verify';

export interface InstallerState {
  stage: Stage;
  report: Report;
  ackWarnings: boolean;
  backup?: BackupRecord;
  plan?: Step[];
  practiceOk: boolean;
  practiceAt: string;
  installSteps?: Step[];
  verify?: Step[];
  job?: InstallJob;
  confirmPhrase: string;
  sim: boolean;
  recovery: { stockFallback: string; usb: string; serial: string };
}

/** One item of a share's trash (GET /api/files/trash). */
export interface TrashItem {
  name: string;
  path: string;
  deletedAt: string;
  dir: boolean;
  size: number;
  kind: FileKind;
}

export interface TrashListing {
  access: Access;
  entries: TrashItem[];
  share: string;
}

/** A background move or copy (POST /api/files/move|copy, GET /api/files/jobs/{id}). */
export interface FileJob {
  id: string;
  kind: 'move' | 'copy';
  state: 'running' | 'done' | 'failed';
  error: string;
  files: number;
  totalFiles: number;
  bytes: number;
  totalBytes: number;
  paths: string[] | null;
}

/** GET /api/tls: whether this page came over HTTPS, and the certificate's fingerprint. */
export interface TlsProbe {
  tls: boolean;
  fingerprint: string;
}

/** GET /api/tls/settings (admins). */
export interface TlsSettings {
  port: number;
  httpsOnly: boolean;
  custom: boolean;
  subject: string;
  fingerprint: string;
  keyKind: string;
  notBefore: string;
  notAfter: string;
  dnsNames: string[] | null;
  ipAddresses: string[] | null;
}

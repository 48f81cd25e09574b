import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Route } from './nav';
import type { Platform, User } from './types';

/** What the page knows of the agent and who is signed in; loaded from GET /api/session. */
export interface Session {
  loaded: boolean;
  user: User | null;
  needsSetup: boolean;
  sim: boolean;
  version: string;
  hostname: string;
  ip: string;
  platform: Platform;
  readOnly: boolean;
}

export const emptySession: Session = {
  loaded: false, user: null, needsSetup: false, sim: false, version: '', hostname: '', ip: '', platform: '',
  readOnly: false,
};

export interface AskOptions {
  title: string;
  label: string;
  value?: string;
  okLabel?: string;
}

export interface ConfirmOptions {
  text: string;
  okLabel: string;
  danger?: boolean;
}

export interface Console {
  session: Session;
  route: Route;
  reloadSession(): Promise<void>;
  setUser(u: User): void;
  signOut(): Promise<void>;
  /** A success notice (3 s), or an error notice (6 s). */
  notify(text: string, error?: boolean): void;
  /** The error notice of a failed call, with the agent's message. */
  fail(e: unknown): void;
  /** Takes down an error notice that a later success has made stale. */
  clearError(): void;
  ask(o: AskOptions): Promise<string | null>;
  confirm(o: ConfirmOptions): Promise<boolean>;
}

export const ConsoleContext = createContext<Console>(null as unknown as Console);

export const useConsole = () => useContext(ConsoleContext);

// Each test gets its own agent: a pelrind on a free loopback port with its
// data and state in a fresh temporary folder, stopped (by its own process
// id) and removed when the test ends.
import { type ChildProcess, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test as base, expect, type Page } from '@playwright/test';

export const BINARY = process.env.PELRIND ? resolve(process.env.PELRIND) : resolve(__dirname, '../../build/pelrind');

/** The simulator's demo password: the build setting of the agent under test, as its build folder records it. */
function builtDemoPassword(): string {
  const cache = join(dirname(BINARY), 'CMakeCache.txt');
  if (existsSync(cache)) {
    const m = /^PELRIN_DEMO_PASSWORD:STRING=(.*)$/m.exec(readFileSync(cache, 'utf8'));
    if (m) return m[1];
  }
  return 'tulipgrove';
}

export const DEMO_PASSWORD = builtDemoPassword();

export interface AgentOptions {
  /** Simulated box with the demo household (default); false gives a fresh box that needs setup. */
  sim?: boolean;
  args?: string[];
}

export interface Agent {
  url: string;
  dir: string;
  log(): string;
  stop(): Promise<void>;
}

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const addr = s.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      s.close(() => ok(port));
    });
  });
}

function exited(child: ChildProcess): Promise<void> {
  return new Promise((ok) => {
    if (child.exitCode !== null || child.signalCode !== null) ok();
    else child.once('exit', () => ok());
  });
}

async function launchOnce(o: AgentOptions): Promise<Agent | null> {
  const dir = mkdtempSync(join(tmpdir(), 'pelrin-e2e-'));
  const port = await freePort();
  const args = [...(o.sim === false ? [] : ['-sim']), '-listen', `127.0.0.1:${port}`, '-data', join(dir, 'shares'),
    '-state', join(dir, 'state'), ...(o.args ?? [])];
  const child = spawn(BINARY, args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr?.on('data', (d) => { log += String(d); });
  child.on('error', (e) => { log += `\n${e.message}`; });
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited(child);
      clearTimeout(t);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  const until = Date.now() + 20_000;
  while (Date.now() < until) {
    if (child.exitCode !== null || child.signalCode !== null) break;
    try {
      const r = await fetch(`${url}/api/session`);
      if (r.ok) return { url, dir, log: () => log, stop };
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  await stop();
  if (/address already in use/i.test(log)) return null; // lost the port to someone else: try another
  throw new Error(`pelrind did not start (${BINARY} ${args.join(' ')}):\n${log}`);
}

async function launch(o: AgentOptions): Promise<Agent> {
  for (let i = 0; i < 3; i++) {
    const a = await launchOnce(o);
    if (a) return a;
  }
  throw new Error('no free port for pelrind');
}

export const test = base.extend<{ startAgent: (o?: AgentOptions) => Promise<Agent>; agent: Agent }>({
  // eslint-disable-next-line no-empty-pattern
  startAgent: async ({}, use) => {
    const started: Agent[] = [];
    await use(async (o = {}) => {
      const a = await launch(o);
      started.push(a);
      return a;
    });
    for (const a of started) await a.stop();
  },
  agent: async ({ startAgent }, use) => {
    await use(await startAgent());
  },
});

export { expect };

/** Signs in through the page, as a person would, and waits for the overview. */
export async function signIn(page: Page, agent: Agent, username = 'admin', password = DEMO_PASSWORD) {
  await page.goto(agent.url + '/');
  await page.getByLabel('User name').fill(username);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).toHaveURL(/#\/dashboard$/);
  await expect(page.getByRole('heading', { name: 'Overview', level: 1 })).toBeVisible();
}

export const notice = (page: Page) => page.locator('.notice');

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Console, ConsoleContext, emptySession } from '../context';
import type { SystemReply, User } from '../types';
import { Overview } from './overview';
import { SignIn } from './signin';

function system(p: Partial<SystemReply> = {}): SystemReply {
  return {
    cpu: 12, hostname: 'pelrin-sim', ip: '192.168.1.50', memTotal: 1_000_000_000, memUsed: 400_000_000,
    model: 'WD My Cloud EX2 Ultra', netRx: 2_000_000, netTx: 500_000, raid: [], services: [], shares: [], sim: true,
    temps: { cpu: 50 }, uptimeSec: 3 * 86400 + 3600, version: '0.1.0-dev',
    volume: { mount: '/srv', totalBytes: 4e12, freeBytes: 1e12, readOnly: false }, ...p,
  };
}

function ctx(p: Partial<Console['session']> = {}): Console {
  return {
    session: { ...emptySession, loaded: true, user: { id: 'u_1', role: 'member' } as User, ...p },
    route: { name: 'dashboard', rest: '' },
    reloadSession: async () => {},
    setUser: () => {},
    signOut: async () => {},
    notify: vi.fn(),
    fail: vi.fn(),
    clearError: vi.fn(),
    ask: async () => null,
    confirm: async () => false,
  };
}

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const flush = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

describe('overview polling', () => {
  it('keeps the last values when a refresh fails and asks again 3 seconds after each answer', async () => {
    vi.useFakeTimers();
    const replies: (() => Response)[] = [
      () => new Response(JSON.stringify(system({ cpu: 12 })), { status: 200 }),
      () => new Response('{"error":"sign in first"}', { status: 401, statusText: 'Unauthorized' }),
      () => new Response(JSON.stringify(system({ cpu: 77 })), { status: 200 }),
    ];
    const calls: number[] = [];
    vi.stubGlobal('fetch', vi.fn(async (url: string) => {
      expect(url).toBe('/api/system');
      calls.push(Date.now());
      return (replies.shift() ?? replies[replies.length - 1] ?? (() => new Response('{}')))();
    }));
    const c = ctx();
    await act(() => {
      render(<ConsoleContext.Provider value={c}><Overview /></ConsoleContext.Provider>, root);
    });
    await flush();
    const cpu = () => root.querySelector('[data-testid="cpu"]')?.textContent;
    expect(cpu()).toBe('12%');
    expect(root.querySelector('[data-testid="volume-used"]')?.textContent).toBe('3.0 TB');
    expect(root.querySelector('[data-testid="uptime"]')?.textContent).toBe('3d 1h');

    await flush(2999);
    expect(calls).toHaveLength(1);
    await flush(1);
    expect(calls).toHaveLength(2); // the failing one
    expect(cpu()).toBe('12%');
    expect(c.fail).not.toHaveBeenCalled(); // background refreshes fail quietly

    await flush(3000);
    expect(calls).toHaveLength(3);
    expect(cpu()).toBe('77%');
    expect(calls[2] - calls[1]).toBe(3000);
  });

  it('asks nothing while the tab is hidden and resumes when it is shown', async () => {
    vi.useFakeTimers();
    let hidden = false;
    vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    const fetcher = vi.fn(async () => new Response(JSON.stringify(system()), { status: 200 }));
    vi.stubGlobal('fetch', fetcher);
    await act(() => {
      render(<ConsoleContext.Provider value={ctx()}><Overview /></ConsoleContext.Provider>, root);
    });
    await flush();
    expect(fetcher).toHaveBeenCalledTimes(1);
    hidden = true;
    await flush(30_000);
    expect(fetcher).toHaveBeenCalledTimes(1);
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    await flush();
    expect(fetcher).toHaveBeenCalledTimes(2);
  });

  it('shows the share rows, read only whenever the volume is', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify(system({
      shares: [{ access: 'rw', bytes: 541, items: 10, name: 'Family', tone: 'amber' }],
      volume: { mount: '/srv', totalBytes: 4e12, freeBytes: 1e12, readOnly: true },
    })), { status: 200 })));
    await act(() => {
      render(<ConsoleContext.Provider value={ctx()}><Overview /></ConsoleContext.Provider>, root);
    });
    await flush();
    const row = root.querySelector('.shares-list li')?.textContent;
    expect(row).toContain('SMB · 10 files · 541 B');
    expect(row).toContain('Read only');
  });
});

describe('sign-in page', () => {
  it('in the simulator starts with admin and names the demo accounts and password', async () => {
    await act(() => {
      render(<ConsoleContext.Provider value={ctx({ user: null, sim: true })}><SignIn /></ConsoleContext.Provider>, root);
    });
    expect((root.querySelector('input[name="username"]') as HTMLInputElement).value).toBe('admin');
    const hint = root.querySelector('.sim-hint')?.textContent ?? '';
    for (const w of ['admin', 'lena', 'tomas', 'guest', 'tulipgrove']) expect(hint).toContain(w);
  });

  it('on a fresh box asks for the owner account instead', async () => {
    await act(() => {
      render(<ConsoleContext.Provider value={ctx({ user: null, needsSetup: true })}><SignIn /></ConsoleContext.Provider>,
        root);
    });
    expect(root.querySelector('h1')?.textContent).toBe('Set up your NAS');
    expect(root.querySelector('input[name="fullName"]')).not.toBeNull();
    expect(root.querySelector('.sim-hint')).toBeNull();
  });
});

#!/usr/bin/env node
// How soon the console's overview is on screen: the time from the answer of
// GET /api/session to the overview's first render, and to its first values
// from GET /api/system, in Debian's Chromium against `pelrind -sim` on
// loopback. The first load is cold (nothing cached), the others warm.
// Reports numbers against the 300 ms budget; never fails on them.
//
//   node bench/console_render.mjs [--bin build/pelrind] [--runs 15]
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
// Playwright comes from the console's own packages (npm ci in webui/).
const { chromium } = createRequire(join(root, 'webui', 'package.json'))('@playwright/test');

const opt = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
};
const bin = resolve(opt('--bin', process.env.PELRIND ?? join(root, 'build', 'pelrind')));
const runs = Number(opt('--runs', '15'));
const BUDGET_MS = 300;

function browserPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (dir && existsSync(join(dir, 'chromium'))) return join(dir, 'chromium');
  }
  return '/usr/bin/chromium';
}

const freePort = () => new Promise((ok, fail) => {
  const s = createServer();
  s.on('error', fail);
  s.listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => ok(port));
  });
});

async function waitFor(url) {
  for (let i = 0; i < 400; i++) {
    try {
      if ((await fetch(url)).ok) return;
    } catch {
      // not yet listening
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no answer from ${url}`);
}

// Runs in the page before its own script: notes when the overview first
// enters the document, the frame after that, and when its values arrive.
function observe() {
  const w = window;
  const check = () => {
    if (w.__overviewAt === undefined && document.querySelector('.view.overview')) {
      w.__overviewAt = performance.now();
      requestAnimationFrame(() => { w.__frameAt = performance.now(); });
    }
    const used = document.querySelector('[data-testid="volume-used"]');
    if (w.__dataAt === undefined && used && used.textContent !== '–') w.__dataAt = performance.now();
    return w.__dataAt !== undefined;
  };
  new MutationObserver((_, obs) => { if (check()) obs.disconnect(); })
    .observe(document, { childList: true, subtree: true, characterData: true });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

async function main() {
  if (!existsSync(bin)) throw new Error(`no agent at ${bin}: run make build first`);
  const dir = mkdtempSync(join(tmpdir(), 'pelrin-render-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const agent = spawn(bin, ['-sim', '-listen', `127.0.0.1:${port}`, '-data', join(dir, 'shares'), '-state',
    join(dir, 'state')], { cwd: dir, stdio: 'ignore' });
  let browser;
  try {
    await waitFor(`${url}/api/session`);
    browser = await chromium.launch({
      executablePath: browserPath(), args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const login = await context.request.post(`${url}/api/login`, {
      headers: { 'X-Pelrin': '1' }, data: { username: 'admin', password: process.env.DEMO_PASSWORD ?? 'tulipgrove' },
    });
    if (!login.ok()) throw new Error(`sign-in failed: ${login.status()}`);
    await context.addInitScript(observe);

    const render = [];
    const data = [];
    for (let i = 0; i < runs; i++) {
      const page = await context.newPage();
      await page.goto(`${url}/#/dashboard`);
      await page.waitForFunction(() => window.__dataAt !== undefined && window.__frameAt !== undefined);
      const t = await page.evaluate(() => {
        const s = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/session'));
        return { session: s.responseEnd, frame: window.__frameAt, data: window.__dataAt };
      });
      render.push(t.frame - t.session);
      data.push(t.data - t.session);
      await page.close();
    }
    const fmt = (x) => `${x.toFixed(1)} ms`;
    console.log(`console overview in ${browserPath()}, ${runs} loads (the first cold), times after GET /api/session answered:`);
    console.log(`  first render  cold ${fmt(render[0])}, warm median ${fmt(median(render.slice(1)))}, max ${fmt(Math.max(...render))}` +
      `  (budget < ${BUDGET_MS} ms)`);
    console.log(`  first values  cold ${fmt(data[0])}, warm median ${fmt(median(data.slice(1)))}, max ${fmt(Math.max(...data))}` +
      '  (includes GET /api/system)');
  } finally {
    await browser?.close();
    agent.kill('SIGTERM');
    await new Promise((r) => (agent.exitCode !== null ? r() : agent.once('exit', r)));
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});

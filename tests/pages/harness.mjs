// Runs the pages of ui/ in Debian's Chromium the way the program shows them:
// served over a local HTTP server (with the build-time placeholders of the
// scripts replaced, as the page packer does, and each page with the
// content-security policy the program sends with it, which the packer
// computes) and given a stand-in for the shell's script API, `window.mirl`,
// that records what the page asks for and lets the test answer commands and
// emit events.
//
// No request leaves the machine: every request that is not for the local
// page server is recorded and answered here, and the analytics host the
// pages are built with is a closed local port besides.

import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// A key of the analytics project's form and a host nobody listens on.
export const TEST_ANALYTICS = {
  MIRL_ANALYTICS_KEY: 'phc_pagetestpagetestpagetestpagetestpagetestpage',
  MIRL_ANALYTICS_HOST: 'http://127.0.0.1:9',
};

const WEB_VIEW_USER_AGENT =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15';

const PAUSED_CLOCK_START = Date.UTC(2025, 0, 1);

const CONTENT_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// The page packer of the build (ctest names it; by hand, the test build's).
const PACKER =
  process.env.MIRL_PACK_PAGES ?? path.resolve(UI_DIR, '../build/test/tools/mirl-pack-pages');

// The policy the program sends with a page, for an analytics host (a promise
// of it, made once).
const policies = new Map();
function pagePolicy(file, analyticsHost) {
  const key = `${file}\n${analyticsHost}`;
  if (!policies.has(key)) {
    if (!existsSync(PACKER)) {
      throw new Error(`no page packer at ${PACKER}: build the program or set MIRL_PACK_PAGES`);
    }
    const packed = promisify(execFile)(PACKER, ['--policy', file, analyticsHost], { encoding: 'utf8' });
    policies.set(key, packed.then(({ stdout }) => stdout.trim()));
  }
  return policies.get(key);
}

async function readPageFile(urlPath, settings) {
  const file = path.join(UI_DIR, decodeURIComponent(urlPath));
  if (!file.startsWith(UI_DIR + path.sep)) return null;
  let body;
  try {
    body = await fs.readFile(file);
  } catch {
    return null;
  }
  if (file.endsWith('.js')) {
    let text = body.toString('utf8');
    for (const [name, value] of Object.entries(settings)) text = text.replaceAll(`__${name}__`, value);
    body = Buffer.from(text, 'utf8');
  }
  return { file, body, type: CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' };
}

// Serves ui/ on 127.0.0.1. `settings` (placeholder name → value) may be
// changed between page loads. `options.policy` false serves the pages
// without their content-security policy.
export async function startPageServer(settings = { ...TEST_ANALYTICS }, options = {}) {
  const withPolicy = options.policy ?? true;
  const server = http.createServer(async (req, res) => {
    const file = await readPageFile(new URL(req.url, 'http://localhost').pathname, server.settings);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': file.type };
    if (withPolicy && file.type === 'text/html') {
      headers['Content-Security-Policy'] = await pagePolicy(file.file, server.settings.MIRL_ANALYTICS_HOST ?? '');
    }
    res.writeHead(200, headers).end(file.body);
  });
  server.settings = settings;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.origin = `http://127.0.0.1:${server.address().port}`;
  return server;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Runs in the page before any page script. `options.answers` maps a command
// to {value} or {error} (get_settings answers {analytics: false} unless told
// otherwise); other commands stay pending until the test calls
// `__harness.answer(command, {value} | {error})`, and
// `__harness.setAnswer(command, outcome)` changes how later calls are
// answered (no outcome: they stay pending). `options.manualFrames`
// replaces requestAnimationFrame with frames the test steps one at a time
// (`__harness.frame()`); `options.windowCallsFail` makes the window
// operations reject: true for all of them, or a list of their names;
// `options.startHidden` loads the page as a hidden window's (see setHidden).
function installShellStub(options) {
  const listeners = new Map();
  const invocations = [];
  const pending = [];
  const windowCalls = [];
  const frames = new Map();
  let lastFrame = 0;

  const answers = { ...options.answers };
  const harness = {
    invocations,
    windowCalls,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
    listened() {
      return [...listeners.keys()];
    },
    answer(command, outcome) {
      for (const call of pending.filter((p) => p.command === command)) {
        pending.splice(pending.indexOf(call), 1);
        if ('error' in outcome) call.reject(outcome.error);
        else call.resolve(outcome.value);
      }
    },
    setAnswer(command, outcome) {
      if (outcome) answers[command] = outcome;
      else delete answers[command];
    },
    pendingFrames: () => frames.size,
    frame() {
      const due = [...frames.values()];
      frames.clear();
      const now = performance.now();
      for (const callback of due) callback(now);
    },
  };

  const failing = options.windowCallsFail;
  const windowCall = (name, args) => {
    windowCalls.push({ name, args });
    const fails = Array.isArray(failing) ? failing.includes(name) : failing;
    return fails ? Promise.reject(`${name} not allowed`) : Promise.resolve();
  };

  // As in the program's web view, which no test driver controls.
  Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => false });
  if (options.startHidden) {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
  }

  window.__harness = harness;
  window.mirl = {
    invoke(command, args = {}) {
      invocations.push({ command, args });
      const outcome = answers[command];
      if (outcome) return 'error' in outcome ? Promise.reject(outcome.error) : Promise.resolve(outcome.value);
      return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
    window: {
      startDragging: () => windowCall('startDragging', []),
      hide: () => windowCall('hide', []),
      setSize: (width, height) => windowCall('setSize', [width, height]),
      setBreathingDot: (dot) => windowCall('setBreathingDot', [dot]),
    },
  };

  if (options.manualFrames) {
    window.requestAnimationFrame = (callback) => {
      frames.set(++lastFrame, callback);
      return lastFrame;
    };
    window.cancelAnimationFrame = (id) => frames.delete(id);
  }
}

// The page server and browser of one test file: started before its first
// test, closed after its last. Read them as `.server` and `.browser`.
export function usePageBrowser() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startPageServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    shared.server?.close();
  });
  return shared;
}

// One page in a fresh browser context. `external` lists the requests that
// were not for the page server, each answered with `options.externalAnswer`
// (a JSON text, readable by the page) or else with "{}"; `errors` the page's
// uncaught errors and console errors. `options.viewport` sizes the page ({width, height});
// `options.pausedClock` fakes the page's timers and clock, stopped from
// the start: time then only moves with `page.clock.runFor(ms)`.
export async function openPage(browser, server, pagePath, options = {}) {
  // The web view's own user agent: the analytics library drops events from
  // agents that look like headless browsers.
  const context = await browser.newContext({
    userAgent: WEB_VIEW_USER_AGENT,
    ...(options.viewport && { viewport: options.viewport }),
  });
  if (options.pausedClock) {
    await context.clock.install({ time: PAUSED_CLOCK_START });
    await context.clock.pauseAt(PAUSED_CLOCK_START);
  }
  const external = [];
  await context.route('**/*', (route) => {
    const request = route.request();
    if (request.url().startsWith(`${server.origin}/`)) return route.continue();
    external.push({
      url: request.url(),
      method: request.method(),
      type: request.resourceType(),
      body: request.postDataBuffer(),
    });
    const origin = request.headers().origin;
    return route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: origin
        ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Allow-Credentials': 'true' }
        : {},
      body: options.externalAnswer ?? '{}',
    });
  });
  const requested = [];
  context.on('request', (request) => requested.push(request.url()));
  await context.addInitScript(installShellStub, {
    ...options,
    answers: { get_settings: { value: { analytics: false } }, ...options.answers },
  });

  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.goto(`${server.origin}${pagePath}`);

  return {
    page,
    external,
    requested,
    errors,
    close: () => context.close(),
    // A fresh load of the same page (much cheaper than a new one).
    async reload() {
      for (const list of [external, requested, errors]) list.length = 0;
      await page.reload();
    },
    // Names the page's scripts added to the global object (the shell's
    // `mirl` and this harness's own are left out).
    globals: () =>
      page.evaluate(() => {
        const blank = document.createElement('iframe');
        document.body.appendChild(blank);
        const builtIn = new Set(Object.getOwnPropertyNames(blank.contentWindow));
        blank.remove();
        return Object.getOwnPropertyNames(window).filter((n) => !builtIn.has(n) && !['mirl', '__harness'].includes(n));
      }),
    emit: (event, payload = null) => page.evaluate(([e, p]) => window.__harness.emit(e, p), [event, payload]),
    // The page as the web view makes it when the shell hides or shows its
    // window (a headless browser's page is always visible).
    setHidden: (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden),
    harness: (fn, arg) => page.evaluate(fn, arg),
  };
}

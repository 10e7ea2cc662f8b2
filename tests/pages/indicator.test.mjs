// The indicator page: its state machine, the level meter, the window drag and
// the cost of its looping animations, the breathing dot the shell draws.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';
import { openPage, usePageBrowser } from './harness.mjs';

const pages = usePageBrowser();

async function openIndicator(options = {}) {
  return openPage(pages.browser, pages.server, '/indicator.html', { manualFrames: true, ...options });
}

const state = (s) => s.page.evaluate(() => document.body.className);
const pendingFrames = (s) => s.page.evaluate(() => window.__harness.pendingFrames());
const frame = (s) => s.page.evaluate(() => window.__harness.frame());
// The vertical scale each bar is drawn at.
const scales = (s) =>
  s.page.$$eval('#wave .bar', (bars) => bars.map((bar) => new DOMMatrixReadOnly(getComputedStyle(bar).transform).d));

function assertClose(actual, expected, message) {
  assert.ok(Math.abs(actual - expected) < 1e-4, `${message}: ${actual} is not ${expected}`);
}

describe('indicator state', () => {
  const cases = [
    { events: [], state: 'idle', meter: false },
    { events: ['model-loading'], state: 'loading', meter: false },
    { events: ['model-loading', 'model-ready'], state: 'idle', meter: false },
    { events: ['model-loading', 'model-load-error'], state: 'idle', meter: false },
    { events: ['model-ready'], state: 'idle', meter: false },
    { events: ['recording-started'], state: 'recording', meter: true },
    { events: ['recording-started', 'model-loading'], state: 'recording', meter: true },
    { events: ['recording-started', 'model-loading', 'model-ready'], state: 'recording', meter: true },
    { events: ['model-loading', 'recording-started'], state: 'recording', meter: true },
    { events: ['model-loading', 'recording-started', 'model-ready'], state: 'recording', meter: true },
    { events: ['recording-started', 'processing-started'], state: 'processing', meter: false },
    { events: ['recording-started', 'processing-started', 'model-loading'], state: 'processing', meter: false },
    { events: ['recording-started', 'processing-complete'], state: 'idle', meter: false },
    { events: ['model-loading', 'processing-complete'], state: 'idle', meter: false },
    { events: ['processing-started', 'model-load-error'], state: 'processing', meter: false },
  ];
  let s;
  before(async () => {
    s = await openIndicator();
  });
  after(() => s?.close());

  for (const c of cases) {
    test(`${c.events.join(', ') || 'at load'} → ${c.state}`, async () => {
      await s.reload();
      for (const event of c.events) await s.emit(event, event === 'model-load-error' ? 'broken model' : null);
      assert.equal(await state(s), c.state);
      assert.equal((await pendingFrames(s)) > 0, c.meter);
      assert.deepEqual(s.errors, []);
    });
  }

  test('the markup starts idle; the page listens to its events and adds no globals', async () => {
    const s = await openIndicator();
    try {
      assert.match(await s.page.content(), /<body class="idle"/);
      assert.deepEqual((await s.harness(() => window.__harness.listened())).sort(), [
        'model-load-error', 'model-loading', 'model-ready', 'processing-complete', 'processing-started',
        'recording-started', 'volume-level',
      ]);
      assert.deepEqual(await s.harness(() => window.__harness.invocations.map((i) => i.command)), ['get_settings']);
      assert.deepEqual(await s.globals(), []);
    } finally {
      await s.close();
    }
  });
});

describe('level meter', () => {
  test('bars ease towards decaying targets, one loop however often recording starts', async () => {
    const s = await openIndicator();
    try {
      assert.deepEqual(await scales(s), Array(8).fill(0.15));
      await s.emit('recording-started');
      await s.emit('recording-started');
      assert.equal(await pendingFrames(s), 1);

      // Targets 0.5: each frame closes 35 % of the distance, then the
      // target decays by 12 %.
      await frame(s);
      for (const v of await scales(s)) assertClose(v, 0.2725, 'first frame');
      assert.equal(await pendingFrames(s), 1);
      await frame(s);
      for (const v of await scales(s)) assertClose(v, 0.331125, 'second frame');

      await s.emit('processing-started');
      assert.equal(await pendingFrames(s), 0);
      assert.deepEqual(await scales(s), Array(8).fill(0.15));

      // The next recording starts from the levels the bars had reached.
      await s.emit('recording-started');
      await frame(s);
      for (const v of await scales(s)) assertClose(v, 0.331125 + (0.5 - 0.331125) * 0.35, 'resumed');

      await s.emit('processing-complete');
      assert.equal(await state(s), 'idle');
      assert.equal(await pendingFrames(s), 0);
      assert.deepEqual(await scales(s), Array(8).fill(0.15));
    } finally {
      await s.close();
    }
  });

  test('processing-complete without a recording draws the bars at rest', async () => {
    const s = await openIndicator();
    try {
      await s.emit('model-loading');
      await s.emit('processing-complete');
      assert.equal(await state(s), 'idle');
      assert.deepEqual(await scales(s), Array(8).fill(0.15));
    } finally {
      await s.close();
    }
  });

  // The target a level event set, read back from one frame: the bar moves
  // 35 % of the way from its current level to its target.
  async function targetsAfterLevel(s, level) {
    const before = await scales(s);
    await s.emit('volume-level', level);
    await frame(s);
    const after = await scales(s);
    return before.map((b, i) => b + (after[i] - b) / 0.35);
  }

  const NOW = 1_765_000_123_456;
  const expectedTarget = (v, random, i) =>
    Math.min(1, Math.max(0.05, 0.9 * v + Math.sin(NOW / 50 + 0.8 * i) * 0.15 * v + (random - 0.5) * 0.08));

  for (const random of [0, 0.5, 0.999999]) {
    test(`targets follow the level with a rolling phase (random ${random})`, async () => {
      const s = await openIndicator();
      try {
        await s.page.evaluate(([now, r]) => {
          Date.now = () => now;
          Math.random = () => r;
        }, [NOW, random]);
        await s.emit('recording-started');
        for (const level of [0.5, 1, 0, 0.2, 1.7, -2, 40]) {
          const targets = await targetsAfterLevel(s, level);
          targets.forEach((t, i) => {
            assertClose(t, expectedTarget(level, random, i), `level ${level}, bar ${i}`);
            assert.ok(t > 0.05 - 1e-4 && t < 1 + 1e-4, `level ${level}, bar ${i}: ${t}`);
            if (level === 1) assert.ok(t > 0.71 - 1e-4, `level 1, bar ${i}: ${t}`);
          });
        }
      } finally {
        await s.close();
      }
    });
  }

  test('silence sets targets to 0.05, which the next frame raises to 0.15', async () => {
    const s = await openIndicator();
    try {
      await s.emit('recording-started');
      await frame(s);
      for (const t of await targetsAfterLevel(s, 0)) assertClose(t, 0.05, 'after the level event');
      const before = await scales(s);
      await frame(s);
      const after = await scales(s);
      before.forEach((b, i) => assertClose(b + (after[i] - b) / 0.35, 0.15, `next frame, bar ${i}`));
    } finally {
      await s.close();
    }
  });

  test('levels that are no numbers leave the targets in range', async () => {
    const s = await openIndicator();
    try {
      await s.emit('recording-started');
      for (const level of ['loud', null, {}, Number.MAX_VALUE]) {
        await s.emit('volume-level', level);
        await frame(s);
      }
      for (const v of await scales(s)) assert.ok(v >= 0.05 && v <= 1, `scale ${v}`);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});

describe('window', () => {
  for (const fails of [false, true]) {
    test(`a press anywhere asks to drag the window${fails ? ', a refusal is ignored' : ''}`, async () => {
      const s = await openIndicator({ windowCallsFail: fails && ['startDragging'] });
      try {
        await s.page.click('#pill');
        await s.page.mouse.move(2, 2);
        await s.page.mouse.down();
        await s.page.mouse.up();
        await s.page.waitForTimeout(100);
        const drags = await s.harness(() => window.__harness.windowCalls.filter((c) => c.name === 'startDragging'));
        assert.deepEqual(drags, [
          { name: 'startDragging', args: [] },
          { name: 'startDragging', args: [] },
        ]);
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  }

  test('only the shown view animates, and nothing while the window is hidden', async () => {
    const s = await openIndicator();
    const running = () =>
      s.page.evaluate(() =>
        document.getAnimations()
          .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
          .map((a) => a.animationName)
          .sort());
    const setHidden = (hidden) =>
      s.page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    try {
      // The breathing dot is the shell's (see below).
      await s.page.waitForFunction(() => document.documentElement.classList.contains('shell-dot'));
      assert.deepEqual(await running(), []);
      await s.emit('model-loading');
      assert.deepEqual(await running(), ['bounce', 'bounce', 'bounce']);
      await s.emit('recording-started');
      assert.deepEqual(await running(), ['pulse']);
      await setHidden(true);
      assert.deepEqual(await running(), []);
      await setHidden(false);
      assert.deepEqual(await running(), ['pulse']);
    } finally {
      await s.close();
    }
  });

  // The breathing dot is the shell's to draw, over the page's own dot.
  const dotCalls = (s) =>
    s.harness(() => window.__harness.windowCalls.filter((c) => c.name === 'setBreathingDot').map((c) => c.args[0]));
  const lastDot = async (s) => (await dotCalls(s)).at(-1);
  const pageDot = (s) =>
    s.page.evaluate(() => {
      const dot = document.querySelector('.status-dot');
      const r = dot.getBoundingClientRect();
      // The box as the engine paints it, on whole pixels.
      return {
        top: r.top,
        place: { x: Math.round(r.left) + r.width / 2, y: Math.round(r.top) + r.height / 2, size: r.width },
        seen: getComputedStyle(dot).visibility,
        breathing: dot.getAnimations().length > 0,
        shellDraws: document.documentElement.classList.contains('shell-dot'),
      };
    });
  const settle = (s) => s.page.waitForTimeout(400);  // the views' changes end
  // The last place asked for once it is `expected` (a view change ends
  // first), or what it is after a while.
  const dotBecomes = async (s, expected) => {
    for (let i = 0; i < 100 && !isDeepStrictEqual(await lastDot(s), expected); i++) await s.page.waitForTimeout(50);
    return lastDot(s);
  };

  test('the shell draws the dot where the page has it, while the wordmark is shown', async () => {
    const s = await openIndicator();
    try {
      await s.page.waitForFunction(() => document.documentElement.classList.contains('shell-dot'));
      const own = await pageDot(s);
      // Placed again once the fonts have moved the wordmark.
      assert.deepEqual(await lastDot(s), own.place);
      const placed = (await dotCalls(s)).length;
      assert.equal(own.place.size, 5);
      assert.equal(own.seen, 'hidden');
      assert.equal(own.breathing, false);

      const cases = [
        { events: ['recording-started'], dot: null },
        { events: ['processing-started'], dot: null },
        { events: ['processing-complete'], dot: own.place },
        { events: ['model-loading'], dot: null },
        { events: ['model-load-error'], dot: own.place },
      ];
      for (const c of cases) {
        for (const event of c.events) await s.emit(event);
        assert.deepEqual(await dotBecomes(s, c.dot), c.dot, c.events.join(', '));
      }
      // Asked for once per change only (recording, then processing: one).
      assert.equal((await dotCalls(s)).length, placed + cases.length - 1);

      // A hover lifts the pill a little; the dot's place is where it rests.
      const pill = await s.page.$eval('#pill', (p) => p.getBoundingClientRect().toJSON());
      await s.page.mouse.move(pill.x + pill.width / 2, pill.y + pill.height / 2);
      await s.emit('model-loading');
      assert.equal(await dotBecomes(s, null), null);
      await s.emit('model-ready');
      assert.deepEqual(await dotBecomes(s, own.place), own.place);
      // The lift is a transition; it is read once it has ended.
      const dotTop = () => s.page.$eval('.status-dot', (dot) => dot.getBoundingClientRect().top);
      await s.page.$eval('#pill', (p) => Promise.all(p.getAnimations().map((a) => a.finished)));
      assert.ok((await dotTop()) < own.top, 'the hover lifts the page');
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test('where the shell cannot draw the dot, the page\'s own dot breathes', async () => {
    const s = await openIndicator({ windowCallsFail: ['setBreathingDot'] });
    try {
      await s.page.waitForFunction(() => window.__harness.windowCalls.length > 0);
      await settle(s);
      const own = await pageDot(s);
      assert.equal(own.shellDraws, false);
      assert.equal(own.seen, 'visible');
      assert.equal(own.breathing, true);
      assert.ok(s.errors.length > 0);
      for (const error of s.errors) assert.equal(error, 'breathing dot: setBreathingDot not allowed');
    } finally {
      await s.close();
    }
  });
});

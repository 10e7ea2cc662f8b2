// The onboarding page: start-up, the two download boxes, the watch over the
// first model load, Retry, the steps and the window's size.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, usePageBrowser } from './harness.mjs';

const pages = usePageBrowser();

// A first run: nothing on disk. frontend_ready is left unanswered, as the
// page never waits for it.
const FIRST_RUN = {
  get_onboarding_step: { value: 'download' },
  model_downloaded: { value: false },
  get_ai_model_status: { value: { summary_ready: false, whisper_ready: false } },
};

// Time stands still unless a test moves it (`tick`).
async function openOnboarding(options = {}) {
  const s = await openPage(pages.browser, pages.server, '/onboarding.html', {
    viewport: { width: 420, height: 500 },
    pausedClock: true,
    ...options,
    answers: { ...FIRST_RUN, ...options.answers },
  });
  await settle(s);
  return s;
}

async function withOnboarding(options, check) {
  const s = await openOnboarding(options);
  try {
    await check(s);
  } finally {
    await s.close();
  }
}

// Lets answered commands and their follow-ups run, the window's resizing
// (which waits for the fonts) included.
const settle = (s) => s.page.evaluate(() => document.fonts.ready);

// The page's commands in order, without the analytics script's settings call.
const commands = (s) =>
  s.harness(() => window.__harness.invocations.map((i) => i.command).filter((c) => c !== 'get_settings'));
const count = async (s, command) => (await commands(s)).filter((c) => c === command).length;
const windowCalls = (s) => s.harness(() => window.__harness.windowCalls);
const answer = (s, command, outcome) => s.harness(([c, o]) => window.__harness.answer(c, o), [command, outcome]);
const setAnswer = (s, command, outcome) =>
  s.harness(([c, o]) => window.__harness.setAnswer(c, o), [command, outcome]);
// A click as the user's: nothing happens on a disabled button.
const click = (s, selector) => s.page.$eval(selector, (el) => el.click());
const tick = (s, ms) => s.page.clock.runFor(ms);

// What the user sees, as plain data.
function view(s) {
  return s.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const box = (name, size, fill, status) => ({
      name: $(name).textContent,
      size: $(size).textContent,
      status: $(status).textContent,
      statusClass: $(status).className,
      indeterminate: $(fill).classList.contains('indeterminate'),
      width: $(fill).style.width,
    });
    const shown = (el) => getComputedStyle(el).display !== 'none';
    const compileBox = $('compileBox');
    return {
      steps: ['step-0', 'step-1'].map((id) => $(id).className),
      dots: Array.from(document.querySelectorAll('.dot'), (d) => d.classList.contains('active')),
      button: { label: $('btnNext').textContent, disabled: $('btnNext').disabled },
      speech: box('dlName', 'dlSize', 'progressFill', 'dlStatus'),
      summary: box('llmName', 'llmSize', 'llmProgressFill', 'llmStatus'),
      compile: {
        text: $('compileText').textContent,
        active: compileBox.classList.contains('active'),
        done: compileBox.classList.contains('done'),
        spinner: shown(compileBox.querySelector('.spinner')),
        check: shown(compileBox.querySelector('.check')),
      },
      retry: Array.from(document.querySelectorAll('.retry-btn'), (b) => ({
        label: b.textContent,
        disabled: b.disabled,
        inSpeechBox: b.parentElement.id === 'dlBox',
        classes: b.className,
      })),
    };
  });
}

const AT_LOAD = {
  speech: {
    name: 'Transcription model', size: '—', status: 'Connecting…', statusClass: 'status',
    indeterminate: true, width: '',
  },
  summary: {
    name: 'Summary model', size: '—', status: 'Waiting…', statusClass: 'status', indeterminate: true, width: '',
  },
  compile: { text: 'Model load — runs once after download', active: false, done: false, spinner: false, check: false },
};
const SPEECH_DONE = {
  name: 'All files ready', size: '—', status: '✓ Download complete', statusClass: 'status done',
  indeterminate: false, width: '100%',
};
const SUMMARY_DONE = { ...SPEECH_DONE, name: 'Summary model' };
const LOADING = { text: 'Loading model into memory…', active: true, done: false, spinner: true, check: false };
const LOADED = { text: '✓ Model ready', active: true, done: true, spinner: false, check: true };
const ON_DOWNLOAD_STEP = { steps: ['step active', 'step'], dots: [true, false] };
const ON_READY_STEP = { steps: ['step', 'step active'], dots: [false, true] };

// Everything Continue waits for: both downloads and the first model load.
async function completeEverything(s) {
  await s.emit('download-complete');
  await tick(s, 800);
  await answer(s, 'whisper_ready', { value: true });
  await s.emit('summary-model-download-complete');
}

describe('start-up', { concurrency: true }, () => {
  test('the download step at load', async () => {
    await withOnboarding({}, async (s) => {
      const v = await view(s);
      assert.deepEqual(
        { steps: v.steps, dots: v.dots, button: v.button, speech: v.speech, summary: v.summary, compile: v.compile },
        { ...ON_DOWNLOAD_STEP, button: { label: 'Continue', disabled: true }, ...AT_LOAD });
      assert.deepEqual(v.retry, []);
      assert.deepEqual(await commands(s),
        ['get_onboarding_step', 'model_downloaded', 'get_ai_model_status', 'frontend_ready']);
      assert.equal(await s.page.title(), 'Mirl Setup');
      assert.deepEqual((await s.harness(() => window.__harness.listened())).sort(), [
        'download-complete', 'download-error', 'download-progress', 'download-started', 'download-step',
        'model-load-error', 'summary-model-download-complete', 'summary-model-download-error',
        'summary-model-download-progress',
      ]);
      assert.deepEqual(await s.globals(), []);
      assert.deepEqual(s.errors, []);
    });
  });

  test('the ready step tells how to dictate', async () => {
    await withOnboarding({ answers: { get_onboarding_step: { value: 'ready' } } }, async (s) => {
      const texts = await s.page.$eval('#step-1', (step) => ({
        eyebrow: step.querySelector('.eyebrow').textContent,
        title: step.querySelector('.title').textContent,
        accent: step.querySelector('.title .accent').textContent,
        bold: step.querySelector('.body strong').textContent,
        body: step.querySelector('.body').innerText,
      }));
      assert.deepEqual(texts, {
        eyebrow: 'Step 2 of 2',
        title: "You're ready",
        accent: 'ready',
        bold: 'Shift Alt D',
        body: 'Hold Shift Alt D to start recording.\nRelease to transcribe and type.\n\nFind Mirl in your system tray anytime.',
      });
    });
  });

  const cases = [
    {
      name: 'onboarding complete: the window hides, nothing else',
      answers: { get_onboarding_step: { value: 'done' } },
      commands: ['get_onboarding_step'],
      windowCalls: [{ name: 'hide', args: [] }],
      view: ON_DOWNLOAD_STEP,
    },
    {
      name: 'onboarding complete, hiding refused: ignored',
      answers: { get_onboarding_step: { value: 'done' } },
      windowCallsFail: ['hide'],
      commands: ['get_onboarding_step'],
      windowCalls: [{ name: 'hide', args: [] }],
      view: ON_DOWNLOAD_STEP,
    },
    {
      name: 'models on disk, onboarding not complete: the ready step at once',
      answers: { get_onboarding_step: { value: 'ready' } },
      commands: ['get_onboarding_step'],
      windowCalls: [{ name: 'setSize', args: [420, 360] }],
      view: { ...ON_READY_STEP, button: { label: 'Finish', disabled: false } },
    },
    {
      name: 'all models downloaded meanwhile: the ready step at once',
      answers: { model_downloaded: { value: true } },
      commands: ['get_onboarding_step', 'model_downloaded'],
      windowCalls: [{ name: 'setSize', args: [420, 360] }, { name: 'setSize', args: [420, 360] }],
      view: { ...ON_READY_STEP, button: { label: 'Finish', disabled: false } },
    },
    {
      name: 'model_downloaded fails: logged, the downloads start',
      answers: { model_downloaded: { error: 'no disk' } },
      commands: ['get_onboarding_step', 'model_downloaded', 'get_ai_model_status', 'frontend_ready'],
      view: { ...ON_DOWNLOAD_STEP, ...AT_LOAD, button: { label: 'Continue', disabled: true } },
      errors: [/model_downloaded failed: no disk/],
    },
    {
      name: 'get_onboarding_step fails: logged, the downloads start',
      answers: { get_onboarding_step: { error: 'bridge down' } },
      commands: ['get_onboarding_step', 'frontend_ready'],
      view: { ...ON_DOWNLOAD_STEP, ...AT_LOAD },
      errors: [/get_onboarding_step failed: bridge down/],
    },
    {
      name: 'get_ai_model_status and frontend_ready fail: ignored',
      answers: { get_ai_model_status: { error: 'x' }, frontend_ready: { error: 'y' } },
      commands: ['get_onboarding_step', 'model_downloaded', 'get_ai_model_status', 'frontend_ready'],
      view: { ...ON_DOWNLOAD_STEP, ...AT_LOAD },
    },
    {
      name: 'only the summary model on disk: its box is done, Continue waits',
      answers: { get_ai_model_status: { value: { summary_ready: true, whisper_ready: false } } },
      commands: ['get_onboarding_step', 'model_downloaded', 'get_ai_model_status', 'frontend_ready'],
      view: {
        ...AT_LOAD, summary: SUMMARY_DONE, button: { label: 'Continue', disabled: true },
      },
    },
    {
      name: 'speech files on disk: its box is done and the load watch runs',
      answers: { get_ai_model_status: { value: { summary_ready: false, whisper_ready: true } } },
      tick: 800,
      commands: ['get_onboarding_step', 'model_downloaded', 'get_ai_model_status', 'frontend_ready', 'whisper_ready'],
      view: { speech: SPEECH_DONE, summary: AT_LOAD.summary, compile: LOADING },
    },
    {
      name: 'a refused resize is logged',
      windowCallsFail: ['setSize'],
      commands: ['get_onboarding_step', 'model_downloaded', 'get_ai_model_status', 'frontend_ready'],
      view: ON_DOWNLOAD_STEP,
      errors: [/resize failed: setSize not allowed/],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withOnboarding({ answers: c.answers, windowCallsFail: c.windowCallsFail }, async (s) => {
        if (c.tick) await tick(s, c.tick);
        assert.deepEqual(await commands(s), c.commands);
        const calls = await windowCalls(s);
        if (c.windowCalls) assert.deepEqual(calls, c.windowCalls);
        else assert.deepEqual(calls.map((call) => call.name), ['setSize']);
        const v = await view(s);
        for (const [key, expected] of Object.entries(c.view)) assert.deepEqual(v[key], expected, key);
        assert.equal(s.errors.length, c.errors?.length ?? 0, s.errors.join('\n'));
        c.errors?.forEach((pattern, i) => assert.match(s.errors[i], pattern));
      });
    });
  }
});

describe('download boxes', () => {
  let s;
  before(async () => {
    s = await openOnboarding();
  });
  after(() => s?.close());

  const steps = [
    { payload: 'bin', name: 'Transcription model', status: 'Downloading model…', indeterminate: false },
    { payload: 'encoder', name: 'Core ML encoder', status: 'Downloading Core ML encoder…', indeterminate: false },
    { payload: 'unzip', name: 'Core ML encoder', status: 'Unpacking Core ML encoder…', indeterminate: true },
    { payload: 'compile', name: 'All files ready', status: '✓ Download complete', indeterminate: false },
    { payload: null, name: 'All files ready', status: '✓ Download complete', indeterminate: false },
  ];
  for (const c of steps) {
    test(`download-step ${c.payload} → "${c.name}", "${c.status}"`, async () => {
      await s.reload();
      await s.emit('download-complete');
      await s.emit('download-step', c.payload);
      const v = await view(s);
      assert.deepEqual(
        { name: v.speech.name, status: v.speech.status, indeterminate: v.speech.indeterminate },
        { name: c.name, status: c.status, indeterminate: c.indeterminate });
    });
  }

  const progress = [
    {
      payload: { downloaded: 0, label: 'model', percent: 0, total: 0 },
      size: '?', status: '0 MB / ?  (0%)', width: '0%',
    },
    {
      payload: { downloaded: 734003200, label: 'model', percent: 48.933546666, total: 1500000000 },
      size: '1.50 GB', status: '734 MB / 1.50 GB  (49%)', width: '48.9%',
    },
    {
      payload: { downloaded: 1000000000, label: 'model', percent: 100, total: 1000000000 },
      size: '1.00 GB', status: '1.00 GB / 1.00 GB  (100%)', width: '100%',
    },
    {
      payload: { downloaded: 999999999, label: 'summary model', percent: 99.96, total: 0 },
      size: '?', status: '1000 MB / ?  (100%)', width: '100%',
    },
    { payload: {}, size: '?', status: '0 MB / ?  (0%)', width: '0%' },
    { payload: { downloaded: 2e6, percent: 'much', total: 4e6 }, size: '4 MB', status: '2 MB / 4 MB  (0%)', width: '0%' },
  ];
  for (const [box, event] of [['speech', 'download-progress'], ['summary', 'summary-model-download-progress']]) {
    test(`${event} shows sizes in decimal units and the percentage`, async () => {
      await s.reload();
      for (const c of progress) {
        await s.emit(event, c.payload);
        const v = (await view(s))[box];
        assert.deepEqual(
          { size: v.size, status: v.status, width: v.width, indeterminate: v.indeterminate },
          { size: c.size, status: c.status, width: c.width, indeterminate: false },
          JSON.stringify(c.payload));
      }
      assert.deepEqual(s.errors, []);
    });
  }

  test('errors show in the error style with one Retry; download-started keeps the style', async () => {
    await s.reload();
    await s.emit('download-error', 'HTTP 404 Not Found for model');
    await s.emit('summary-model-download-error', 'Read error for summary model: reset');
    let v = await view(s);
    assert.deepEqual([v.speech.status, v.speech.statusClass], ['✗ HTTP 404 Not Found for model', 'status error']);
    assert.deepEqual([v.summary.status, v.summary.statusClass],
      ['✗ Read error for summary model: reset', 'status error']);
    assert.deepEqual(v.retry, [{ label: 'Retry', disabled: false, inSpeechBox: true, classes: 'perm-btn retry-btn' }]);

    await s.emit('download-started');
    v = await view(s);
    assert.deepEqual([v.speech.status, v.speech.statusClass], ['Connecting…', 'status error']);
  });

  test('the speech model\'s completion keeps Retry while a summary error is shown', async () => {
    await s.reload();
    await s.emit('download-progress', { downloaded: 1e8, label: 'model', percent: 10, total: 1e9 });
    await s.emit('summary-model-download-error', 'HTTP 500 Internal Server Error for summary model');
    await s.emit('download-complete');
    const v = await view(s);
    assert.deepEqual(v.retry, [{ label: 'Retry', disabled: false, inSpeechBox: true, classes: 'perm-btn retry-btn' }]);
    assert.deepEqual(v.speech, { ...SPEECH_DONE, size: '1.00 GB' });
    assert.equal(v.summary.statusClass, 'status error');
    assert.deepEqual(v.compile, LOADING);
  });

  // A completion answers only its own model's failure.
  const completions = [
    { events: ['download-error', 'summary-model-download-complete'], retry: true },
    { events: ['summary-model-download-complete', 'download-error', 'download-complete'], retry: false },
    { events: ['download-complete', 'model-load-error', 'download-complete'], retry: false },
    { events: ['summary-model-download-error', 'summary-model-download-complete'], retry: false },
    { events: ['download-error', 'summary-model-download-error', 'download-complete'], retry: true },
  ];
  for (const c of completions) {
    test(`${c.events.join(', ')} → Retry ${c.retry ? 'offered' : 'gone'}`, async () => {
      await s.reload();
      for (const event of c.events) await s.emit(event, event.endsWith('error') ? 'failed' : null);
      assert.deepEqual((await view(s)).retry.map((r) => [r.label, r.disabled]), c.retry ? [['Retry', false]] : []);
    });
  }
});

describe('model load watch', { concurrency: true }, () => {

  test('asks every 800 ms until the model is loaded, then stops', async () => {
    const s = await openOnboarding();
    try {
      await s.emit('download-complete');
      await tick(s, 799);
      assert.equal(await count(s, 'whisper_ready'), 0);
      await tick(s, 1);
      assert.equal(await count(s, 'whisper_ready'), 1);
      await answer(s, 'whisper_ready', { value: false });
      await tick(s, 800);
      await answer(s, 'whisper_ready', { error: 'busy' });
      await tick(s, 800);
      assert.equal(await count(s, 'whisper_ready'), 3);
      assert.deepEqual((await view(s)).compile, LOADING);
      await answer(s, 'whisper_ready', { value: true });
      assert.deepEqual((await view(s)).compile, LOADED);
      await tick(s, 8000);
      assert.equal(await count(s, 'whisper_ready'), 3);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test('download-complete twice runs one watch; after the load it starts none', async () => {
    const s = await openOnboarding({ answers: { whisper_ready: { value: false } } });
    try {
      await s.emit('download-complete');
      await tick(s, 400);
      await s.emit('download-complete');
      await tick(s, 800 * 3);
      assert.equal(await count(s, 'whisper_ready'), 3);

      await setAnswer(s, 'whisper_ready', { value: true });
      await tick(s, 800);
      assert.deepEqual((await view(s)).compile, LOADED);
      await s.emit('download-complete');
      await tick(s, 800 * 3);
      assert.equal(await count(s, 'whisper_ready'), 4);
      assert.deepEqual((await view(s)).compile, LOADED);
    } finally {
      await s.close();
    }
  });

  test('ticks skipped behind a slow answer do not count; the 301st counted tick gives up', async () => {
    const s = await openOnboarding();
    try {
      await s.emit('download-complete');
      await tick(s, 800 * 6);
      assert.equal(await count(s, 'whisper_ready'), 1);
      await answer(s, 'whisper_ready', { value: false });
      await setAnswer(s, 'whisper_ready', { value: false });
      await tick(s, 800 * 299);
      assert.equal(await count(s, 'whisper_ready'), 300);
      assert.deepEqual((await view(s)).compile, LOADING);
      assert.deepEqual((await view(s)).retry, []);

      await tick(s, 800);
      const v = await view(s);
      assert.deepEqual(v.compile, {
        text: 'Model loading timed out. Please restart the app.', active: false, done: false, spinner: false, check: false,
      });
      assert.deepEqual(v.retry.map((r) => [r.label, r.disabled]), [['Retry', false]]);
      await tick(s, 800 * 10);
      assert.equal(await count(s, 'whisper_ready'), 300);
      await s.emit('summary-model-download-complete');
      assert.deepEqual((await view(s)).retry.map((r) => [r.label, r.disabled]), [['Retry', false]]);
    } finally {
      await s.close();
    }
  });

  test('a model-load error stops the watch; a late answer of the stopped watch is ignored', async () => {
    const s = await openOnboarding();
    try {
      await s.emit('download-complete');
      await tick(s, 800);
      await s.emit('model-load-error', 'invalid model file');
      await answer(s, 'whisper_ready', { value: true });
      await tick(s, 800 * 5);
      const v = await view(s);
      assert.equal(await count(s, 'whisper_ready'), 1);
      assert.deepEqual([v.speech.status, v.speech.statusClass],
        ['✗ Model failed to load: invalid model file', 'status error']);
      assert.deepEqual(v.compile,
        { text: 'Model loading failed', active: false, done: false, spinner: false, check: false });
      assert.deepEqual(v.retry.map((r) => [r.label, r.disabled]), [['Retry', false]]);
    } finally {
      await s.close();
    }
  });
});

describe('Retry', { concurrency: true }, () => {
  test('resets the page, asks for the downloads again and is usable again when that fails', async () => {
    const s = await openOnboarding();
    try {
      await completeEverything(s);
      await s.emit('download-progress', { downloaded: 5, label: 'model', percent: 50, total: 10 });
      await s.emit('summary-model-download-error', 'Write error for summary model: disk full');
      assert.deepEqual((await view(s)).button, { label: 'Continue', disabled: false });

      await click(s, '.retry-btn');
      let v = await view(s);
      assert.deepEqual(v.retry.map((r) => [r.label, r.disabled]), [['Retrying…', true]]);
      assert.deepEqual(v.button, { label: 'Continue', disabled: true });
      assert.deepEqual(v.speech, { ...AT_LOAD.speech, name: 'All files ready', size: '0 MB' });
      assert.deepEqual(v.summary, { ...AT_LOAD.summary, width: '100%' });
      assert.deepEqual(v.compile, AT_LOAD.compile);
      assert.equal(await count(s, 'retry_download'), 1);

      await answer(s, 'retry_download', { error: 'busy' });
      v = await view(s);
      assert.deepEqual([v.speech.status, v.speech.statusClass], ['✗ busy', 'status error']);
      assert.deepEqual(v.retry.map((r) => [r.label, r.disabled]), [['Retry', false]]);
      await s.emit('summary-model-download-complete');
      assert.deepEqual((await view(s)).retry.map((r) => [r.label, r.disabled]), [['Retry', false]]);

      // A running watch stops, and every flag must be earned again.
      await s.emit('download-complete');
      await tick(s, 800);
      await s.emit('summary-model-download-error', 'HTTP 503 Service Unavailable for summary model');
      await click(s, '.retry-btn');
      await tick(s, 800 * 3);
      assert.equal(await count(s, 'whisper_ready'), 2);
      await answer(s, 'whisper_ready', { value: true });
      await answer(s, 'retry_download', { value: null });
      await s.emit('summary-model-download-complete');
      assert.deepEqual((await view(s)).button, { label: 'Continue', disabled: true });
    } finally {
      await s.close();
    }
  });

  test('stays until both models have completed; Continue then follows the load watch', async () => {
    await withOnboarding({}, async (s) => {
      await completeEverything(s);
      await s.emit('summary-model-download-error', 'HTTP 500 Internal Server Error for summary model');
      await click(s, '.retry-btn');
      // The core answers the model it kept before its answer to the call.
      await s.emit('download-complete');
      let v = await view(s);
      assert.deepEqual(v.retry.map((r) => [r.label, r.disabled]), [['Retrying…', true]]);
      assert.deepEqual([v.speech, v.compile], [SPEECH_DONE, LOADING]);

      await s.emit('summary-model-download-complete');
      await answer(s, 'retry_download', { value: null });
      v = await view(s);
      assert.deepEqual([v.retry, v.summary, v.button], [[], SUMMARY_DONE, { label: 'Continue', disabled: true }]);
      await tick(s, 800);
      await answer(s, 'whisper_ready', { value: true });
      v = await view(s);
      assert.deepEqual([v.compile, v.button], [LOADED, { label: 'Continue', disabled: false }]);
      assert.deepEqual(s.errors, []);
    });
  });

  // After a Retry, a failure of either model offers it again; that model's
  // own completion then takes it away.
  const secondFailures = [
    [['summary-model-download-complete'], 'download-error', 'download-complete'],
    [['summary-model-download-complete', 'download-complete'], 'model-load-error', 'download-complete'],
    [['download-complete'], 'summary-model-download-error', 'summary-model-download-complete'],
  ];
  for (const [completions, failure, own] of secondFailures) {
    test(`${completions.join(', ')}, ${failure} after a Retry → Retry again, until ${own}`, async () => {
      await withOnboarding({}, async (s) => {
        await s.emit('download-error', 'HTTP 404 Not Found for model');
        await click(s, '.retry-btn');
        await answer(s, 'retry_download', { value: null });
        for (const event of completions) await s.emit(event);
        await s.emit(failure, 'reset');
        assert.deepEqual((await view(s)).retry.map((r) => [r.label, r.disabled]), [['Retry', false]]);
        await s.emit(own);
        assert.deepEqual((await view(s)).retry, []);
      });
    });
  }
});

describe('steps and Finish', { concurrency: true }, () => {
  test('Continue waits for both downloads and the model load', async () => {
    const s = await openOnboarding();
    try {
      const disabled = async () => (await view(s)).button.disabled;
      await s.emit('summary-model-download-complete');
      assert.equal(await disabled(), true);
      await s.emit('download-complete');
      assert.equal(await disabled(), true);
      await click(s, '#btnNext');
      assert.deepEqual((await view(s)).steps, ON_DOWNLOAD_STEP.steps);
      await tick(s, 800);
      await answer(s, 'whisper_ready', { value: true });
      assert.equal(await disabled(), false);
    } finally {
      await s.close();
    }
  });

  test('Continue leaves the download step with a transition and resizes to the ready step', async () => {
    const s = await openOnboarding();
    try {
      await completeEverything(s);
      await click(s, '#btnNext');
      await settle(s);
      let v = await view(s);
      assert.deepEqual(v.steps, ['step active exit', 'step']);
      assert.deepEqual(v.dots, [false, true]);
      assert.deepEqual(v.button, { label: 'Finish', disabled: false });
      assert.deepEqual((await windowCalls(s)).at(-1), { name: 'setSize', args: [420, 360] });
      await tick(s, 259);
      assert.deepEqual((await view(s)).steps, ['step active exit', 'step']);
      await tick(s, 1);
      assert.deepEqual((await view(s)).steps, ON_READY_STEP.steps);

      // Events keep updating the boxes behind the ready step.
      await s.emit('download-error', 'late');
      v = await view(s);
      assert.equal(v.speech.status, '✗ late');
      assert.deepEqual(v.button, { label: 'Finish', disabled: false });
    } finally {
      await s.close();
    }
  });

  const finishes = [
    {
      name: 'Finish records completion and hides the window',
      commands: ['complete_onboarding'],
      hide: 1,
      button: { label: 'Finish', disabled: true },
    },
    {
      name: 'Finish closes the window through the core when hiding fails',
      windowCallsFail: ['hide'],
      answers: { close_onboarding: { error: 'no window' } },
      commands: ['complete_onboarding', 'close_onboarding'],
      hide: 1,
      button: { label: 'Finish', disabled: true },
    },
    {
      name: 'a failed Finish stays on the ready step, usable',
      completion: { error: 'Permission denied' },
      commands: ['complete_onboarding'],
      hide: 0,
      button: { label: 'Finish', disabled: false },
      errors: [/complete_onboarding failed: Permission denied/],
    },
  ];
  for (const c of finishes) {
    test(c.name, async () => {
      const answers = { get_onboarding_step: { value: 'ready' }, ...c.answers };
      await withOnboarding({ answers, windowCallsFail: c.windowCallsFail }, async (s) => {
        await click(s, '#btnNext');
        assert.deepEqual((await view(s)).button, { label: 'Finish', disabled: true });
        await answer(s, 'complete_onboarding', c.completion ?? { value: null });
        await settle(s);
        assert.deepEqual((await commands(s)).slice(1), c.commands);
        assert.equal((await windowCalls(s)).filter((w) => w.name === 'hide').length, c.hide);
        const v = await view(s);
        assert.deepEqual(v.button, c.button);
        assert.deepEqual(v.steps, ON_READY_STEP.steps);
        assert.equal(s.errors.length, c.errors?.length ?? 0, s.errors.join('\n'));
        c.errors?.forEach((pattern, i) => assert.match(s.errors[i], pattern));
      });
    });
  }
});

describe('window size', { concurrency: true }, () => {
  test('the download step fits its content with 24 px to spare', async () => {
    await withOnboarding({}, async (s) => {
      const [{ args: [width, height] }] = await windowCalls(s);
      assert.equal(width, 420);
      assert.ok(height > 360 && height < 600, `height ${height}`);
      await s.page.setViewportSize({ width, height });
      const fit = await s.page.$eval('#step-0', (step) => {
        const last = step.lastElementChild;
        const contentBottom = last.getBoundingClientRect().bottom + parseFloat(getComputedStyle(step).paddingBottom);
        return {
          scrolls: step.scrollHeight > step.clientHeight,
          spare: step.getBoundingClientRect().bottom - contentBottom,
        };
      });
      assert.equal(fit.scrolls, false);
      assert.ok(fit.spare >= 24 && fit.spare < 25, `spare ${fit.spare}`);
    });
  });

  // The ready step is measured while it is still hidden behind the
  // download step; its content is replaced by a block of a known height.
  const HEADER = 46;
  const FOOTER = 55;
  const PADDING = 22 + 16;
  for (const [content, expected] of [[100, 360], [400, HEADER + PADDING + 400 + FOOTER + 24], [1000, 600]]) {
    test(`a ready step with ${content} px of content → ${expected} px`, async () => {
      const s = await openOnboarding();
      try {
        assert.deepEqual(
          await s.page.evaluate(() => ['header', 'footer'].map((id) => document.getElementById(id).offsetHeight)),
          [HEADER, FOOTER]);
        await s.page.$eval('#step-1', (step, h) => {
          step.innerHTML = `<div style="height: ${h}px; flex-shrink: 0"></div>`;
        }, content);
        await completeEverything(s);
        await click(s, '#btnNext');
        await settle(s);
        assert.deepEqual((await windowCalls(s)).at(-1), { name: 'setSize', args: [420, expected] });
        await tick(s, 260);
        await s.page.setViewportSize({ width: 420, height: expected });
        const scrolls = await s.page.$eval('#step-1', (step) => step.scrollHeight > step.clientHeight);
        assert.equal(scrolls, expected === 600);
      } finally {
        await s.close();
      }
    });
  }
});

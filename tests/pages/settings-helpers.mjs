// Driving the settings page in tests: opening it on a stopped clock, reading
// what the user sees as plain data, answering commands and pressing keys on
// the shortcut recorder.

import { openPage } from './harness.mjs';

// A machine with everything in place; check_permissions and
// request_microphone stay unanswered unless a test says otherwise, so the
// badges keep their load state.
export const STORED = { version: 1, shortcut: 'Shift+Alt+D', language: 'en', launch_at_login: false, analytics: false };
const DEFAULT_ANSWERS = {
  get_settings: { value: STORED },
  get_ai_model_status: { value: { summary_ready: true, whisper_ready: true } },
};

// Time stands still unless a test moves it (`tick`).
export async function openSettings(browser, server, options = {}) {
  const s = await openPage(browser, server, '/settings.html', {
    viewport: { width: 420, height: 500 },
    pausedClock: true,
    ...options,
    answers: { ...DEFAULT_ANSWERS, ...options.answers },
  });
  await settle(s);
  return s;
}

// Lets answered commands and what follows them run.
export const settle = (s) => s.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));

// The page's commands in order, without get_settings (the analytics script
// asks for it too).
export const commands = (s) =>
  s.harness(() => window.__harness.invocations.filter((i) => i.command !== 'get_settings'));
export const commandNames = async (s) => (await commands(s)).map((c) => c.command);
export const count = async (s, command) => (await commandNames(s)).filter((c) => c === command).length;
export const argsOf = async (s, command) =>
  (await commands(s)).filter((c) => c.command === command).map((c) => c.args);

export async function answer(s, command, outcome) {
  await s.harness(([c, o]) => window.__harness.answer(c, o), [command, outcome]);
  await settle(s);
}
export const setAnswer = (s, command, outcome) =>
  s.harness(([c, o]) => window.__harness.setAnswer(c, o), [command, outcome]);

// A click as the user's: nothing happens on a disabled button.
export const click = (s, selector) => s.page.$eval(selector, (el) => el.click());
export const tick = (s, ms) => s.page.clock.runFor(ms);
export const focusWindow = (s) => s.page.evaluate(() => window.dispatchEvent(new Event('focus')));

// The recorder: focus it as a click does, then press keys on it.
export const clickRecorder = (s) => s.page.$eval('#shortcutDisplay', (el) => {
  el.focus();
  el.click();
});
export const press = (s, keys) => s.page.keyboard.press(keys);

// Replays key events as a given engine delivered them, on the focused
// element, and returns the key badges after each event. An event is
// [type, key, code, flags] with flags written "MACS": metaKey, altKey,
// ctrlKey and shiftKey, "-" where unset; a fifth item "repeat" marks an
// auto-repeated press. ['blur'] is the window losing the focus.
export const replay = (s, events) => s.page.evaluate((list) => {
  const badges = () => Array.from(document.querySelectorAll('#shortcutDisplay .key'), (k) => k.textContent);
  return list.map(([type, key, code, flags, repeat]) => {
    if (type === 'blur') {
      window.dispatchEvent(new FocusEvent('blur'));
    } else {
      (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent(type, {
        key,
        code,
        metaKey: flags[0] === 'M',
        altKey: flags[1] === 'A',
        ctrlKey: flags[2] === 'C',
        shiftKey: flags[3] === 'S',
        repeat: repeat === 'repeat',
        bubbles: true,
        cancelable: true,
        composed: true,
      }));
    }
    return badges();
  });
}, events);

// Where the shortcut field and its row label are ([x, y, width, height]),
// and what the status line shows: its text, the lines it takes and whether
// all of it is inside the line's box.
export const recorderLayout = (s) => s.page.evaluate(() => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height];
  };
  const status = document.getElementById('shortcutStatus');
  const text = document.createRange();
  text.selectNodeContents(status);
  const line = status.getBoundingClientRect();
  const inked = text.getBoundingClientRect();
  return {
    field: box(document.getElementById('shortcutDisplay')),
    label: box(document.querySelector('.recorder-row .row-label')),
    status: {
      text: status.textContent,
      lines: text.getClientRects().length,
      whole: status.scrollWidth <= status.clientWidth && inked.left >= line.left && inked.right <= line.right,
    },
  };
});

export function view(s) {
  return s.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => getComputedStyle(el).display !== 'none';
    const text = (id) => [$(id).textContent, $(id).className];
    const badge = (id) => [$(id).textContent, $(id).className];
    return {
      keys: Array.from($('shortcutDisplay').querySelectorAll('.key'), (k) => k.textContent),
      recording: $('shortcutDisplay').classList.contains('recording'),
      shortcutStatus: text('shortcutStatus'),
      language: $('languageSelect').value,
      login: [$('loginToggle').classList.contains('on'), $('loginToggle').getAttribute('aria-checked')],
      analytics: [$('analyticsToggle').classList.contains('on'), $('analyticsToggle').getAttribute('aria-checked')],
      permissions: {
        accessibility: badge('permAccStatus'),
        microphone: badge('permMicStatus'),
        screen_recording: badge('permScrStatus'),
      },
      whisper: text('whisperStatus'),
      summary: {
        status: text('summaryStatus'),
        button: shown($('summaryDownloadBtn')) ? ($('summaryDownloadBtn').disabled ? 'disabled' : 'enabled') : 'hidden',
        progress: shown($('summaryProgress')),
        width: $('summaryProgressFill').style.width,
      },
      footer: text('statusMsg'),
      saveDisabled: $('saveBtn').disabled,
    };
  });
}

// The settings page: loading and saving the settings, the permission badges
// and their polls, the model rows with the summary-model download, and the
// shortcut recorder.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { usePageBrowser } from './harness.mjs';
import {
  STORED, answer, argsOf, click, clickRecorder, commandNames, count, focusWindow, openSettings, press, recorderLayout,
  replay, setAnswer, settle, tick, view,
} from './settings-helpers.mjs';

const pages = usePageBrowser();

async function withSettings(options, check) {
  const s = await openSettings(pages.browser, pages.server, options);
  try {
    await check(s);
  } finally {
    await s.close();
  }
}

const DEFAULT_KEYS = ['⇧', 'Alt', 'D'];
const SAVED = ['Saved.', 'status-msg saved'];
const PLAIN_FOOTER = ['', 'status-msg'];
const NO_STATUS = ['', 'shortcut-status'];

describe('loading the settings', { concurrency: true }, () => {
  test('the page at load', async () => {
    await withSettings({}, async (s) => {
      assert.equal(await s.page.title(), 'Mirl Settings');
      assert.deepEqual(await commandNames(s), ['get_ai_model_status', 'check_permissions', 'request_microphone']);
      const v = await view(s);
      assert.deepEqual(v.keys, DEFAULT_KEYS);
      assert.deepEqual(v.permissions, {
        accessibility: ['Checking…', 'perm-badge'],
        microphone: ['Checking…', 'perm-badge'],
        screen_recording: ['Checking…', 'perm-badge'],
      });
      assert.deepEqual([v.footer, v.saveDisabled, v.recording, v.shortcutStatus], [PLAIN_FOOTER, false, false, NO_STATUS]);
      assert.deepEqual((await s.harness(() => window.__harness.listened())).sort(), [
        'download-complete', 'model-ready', 'summary-model-download-complete', 'summary-model-download-error',
        'summary-model-download-progress',
      ]);
      assert.deepEqual(await s.globals(), []);
      assert.deepEqual(s.errors, []);
    });
  });

  test('rows, languages and the header as the user reads them', async () => {
    await withSettings({}, async (s) => {
      const page = await s.page.evaluate(() => ({
        header: document.querySelector('header').innerText.replace(/\s+/g, ' '),
        drag: document.querySelector('header').hasAttribute('data-mirl-drag-region'),
        sections: Array.from(document.querySelectorAll('.section-label'), (l) => l.textContent),
        rows: Array.from(document.querySelectorAll('.row-label'), (l) => [l.firstChild.textContent, l.lastChild.textContent]),
        buttons: Array.from(document.querySelectorAll('[data-permission]'),
          (b) => [b.textContent, b.dataset.permission, b.title]),
        languages: Array.from(document.querySelectorAll('#languageSelect option'), (o) => `${o.value}=${o.textContent}`),
        info: document.querySelector('.info').textContent,
        switches: Array.from(document.querySelectorAll('.switch'), (b) => b.getAttribute('role')),
      }));
      assert.deepEqual(page, {
        header: 'mirl SETTINGS',
        drag: true,
        sections: ['Shortcut', 'Transcription', 'System', 'Permissions', 'AI Models'],
        rows: [
          ['Global dictation shortcut', 'Hold to record, release to transcribe'],
          ['Language', 'Whisper will transcribe in this language'],
          ['Launch at login', 'Start Mirl automatically when you log in'],
          ['Share anonymous usage', 'Event counts only — never audio or transcripts'],
          ['Accessibility', 'Required to type transcribed text (an X11 session with XTEST)'],
          ['Microphone', 'Required to record audio (a default input device)'],
          ['System audio', "Required to capture meeting audio (the default output's monitor)"],
          ['Transcription model', '~1.6 GB · Whisper large-v3-turbo'],
          ['Summary model', '~0.7 GB · Llama 3.2 1B Instruct'],
        ],
        buttons: [
          ['Open Settings', 'accessibility', "Opens the desktop's accessibility settings"],
          ['Open Settings', 'microphone', 'Opens the sound settings at the input devices'],
          ['Open Settings', 'screen_recording', 'Opens the sound settings at the output devices'],
        ],
        languages: [
          'auto=Auto-detect', 'en=English', 'es=Spanish', 'fr=French', 'de=German', 'it=Italian', 'pt=Portuguese',
          'ru=Russian', 'zh=Chinese', 'ja=Japanese', 'ko=Korean', 'ar=Arabic', 'hi=Hindi', 'nl=Dutch', 'pl=Polish',
          'sv=Swedish', 'da=Danish', 'fi=Finnish', 'no=Norwegian', 'tr=Turkish', 'uk=Ukrainian', 'he=Hebrew',
          'id=Indonesian', 'cs=Czech', 'ro=Romanian', 'hu=Hungarian', 'el=Greek', 'th=Thai', 'vi=Vietnamese',
        ],
        info: 'All AI processing happens on your device. Nothing is sent to external servers.',
        switches: ['switch', 'switch'],
      });
    });
  });

  const OFF = [false, 'false'];
  const ON = [true, 'true'];
  const cases = [
    {
      name: 'stored values fill the controls',
      settings: { value: { ...STORED, shortcut: 'Ctrl+Shift+Space', language: 'fr', launch_at_login: true } },
      shown: { keys: ['Ctrl', '⇧', '␣'], language: 'fr', login: ON, analytics: OFF },
    },
    {
      name: 'no shortcut and no language: Shift+Alt+D and English',
      settings: { value: { analytics: false } },
      shown: { keys: DEFAULT_KEYS, language: 'en', login: OFF, analytics: OFF },
    },
    {
      name: 'empty shortcut and language: Shift+Alt+D and English',
      settings: { value: { ...STORED, shortcut: '', language: '' } },
      shown: { keys: DEFAULT_KEYS, language: 'en', login: OFF, analytics: OFF },
    },
    {
      name: 'usage sharing is on unless it is false',
      settings: { value: { shortcut: 'Super+Up', language: 'auto', launch_at_login: true } },
      shown: { keys: ['Super', 'Up'], language: 'auto', login: ON, analytics: ON },
    },
    {
      name: 'a language the list does not offer selects nothing',
      settings: { value: { ...STORED, language: 'tlh' } },
      shown: { keys: DEFAULT_KEYS, language: '', login: OFF, analytics: OFF },
    },
    {
      name: 'get_settings fails: the markup state, logged',
      settings: { error: 'bridge down' },
      shown: { keys: DEFAULT_KEYS, language: 'auto', login: OFF, analytics: OFF },
      errors: [/get_settings failed: bridge down/],
    },
    {
      name: 'while get_settings is unanswered the default shortcut shows',
      settings: undefined,
      shown: { keys: DEFAULT_KEYS, language: 'auto', login: OFF, analytics: OFF },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withSettings({ answers: { get_settings: c.settings } }, async (s) => {
        const v = await view(s);
        assert.deepEqual({ keys: v.keys, language: v.language, login: v.login, analytics: v.analytics }, c.shown);
        // Save sends what is shown, an unknown language as the empty text.
        await setAnswer(s, 'save_settings', { value: null });
        await click(s, '#saveBtn');
        await settle(s);
        assert.deepEqual(await argsOf(s, 'save_settings'), [{
          shortcut: c.settings?.value?.shortcut || 'Shift+Alt+D',
          language: c.shown.language,
          launchAtLogin: c.shown.login[0],
          analytics: c.shown.analytics[0],
        }]);
        assert.equal(s.errors.length, c.errors?.length ?? 0, s.errors.join('\n'));
        c.errors?.forEach((pattern, i) => assert.match(s.errors[i], pattern));
      });
    });
  }
});

describe('saving', { concurrency: true }, () => {
  test('Save sends the loaded values, shows "Saved." for two seconds and is disabled meanwhile', async () => {
    await withSettings({}, async (s) => {
      await click(s, '#saveBtn');
      assert.equal((await view(s)).saveDisabled, true);
      await click(s, '#saveBtn');
      assert.deepEqual(await argsOf(s, 'save_settings'),
        [{ shortcut: 'Shift+Alt+D', language: 'en', launchAtLogin: false, analytics: false }]);
      await answer(s, 'save_settings', { value: null });
      let v = await view(s);
      assert.deepEqual([v.footer, v.saveDisabled], [SAVED, false]);
      await tick(s, 1999);
      assert.deepEqual((await view(s)).footer, SAVED);
      await tick(s, 1);
      v = await view(s);
      assert.deepEqual(v.footer, PLAIN_FOOTER);
    });
  });

  test('switches flip on click and are sent only by Save', async () => {
    await withSettings({}, async (s) => {
      await click(s, '#loginToggle');
      await click(s, '#analyticsToggle');
      await click(s, '#analyticsToggle');
      await click(s, '#analyticsToggle');
      await s.page.selectOption('#languageSelect', 'de');
      const v = await view(s);
      assert.deepEqual([v.login, v.analytics], [[true, 'true'], [true, 'true']]);
      assert.deepEqual(await argsOf(s, 'save_settings'), []);
      await click(s, '#saveBtn');
      assert.deepEqual(await argsOf(s, 'save_settings'),
        [{ shortcut: 'Shift+Alt+D', language: 'de', launchAtLogin: true, analytics: true }]);
    });
  });

  test('a failed save shows the error text, escaped, until the next Save', async () => {
    await withSettings({}, async (s) => {
      const failure = "Invalid shortcut '<b>Ctrl+Return</b>': Couldn't recognize \"Return\" as a valid key";
      await click(s, '#saveBtn');
      await answer(s, 'save_settings', { error: failure });
      let v = await view(s);
      assert.deepEqual([v.footer, v.saveDisabled], [[failure, 'status-msg error'], false]);
      assert.equal(await s.page.$eval('#statusMsg', (el) => el.children.length), 0);
      await tick(s, 10000);
      assert.deepEqual((await view(s)).footer, [failure, 'status-msg error']);

      await click(s, '#saveBtn');
      assert.deepEqual((await view(s)).footer, PLAIN_FOOTER);
      await answer(s, 'save_settings', { value: null });
      assert.deepEqual((await view(s)).footer, SAVED);
    });
  });

  test('a quick second save keeps its "Saved." for its own two seconds', async () => {
    await withSettings({ answers: { save_settings: { value: null } } }, async (s) => {
      await click(s, '#saveBtn');
      await tick(s, 1500);
      await click(s, '#saveBtn');
      await settle(s);
      await tick(s, 1999);
      assert.deepEqual((await view(s)).footer, SAVED);
      await tick(s, 1);
      assert.deepEqual((await view(s)).footer, PLAIN_FOOTER);
    });
  });
});

describe('permissions', { concurrency: true }, () => {
  const badges = [
    {
      name: 'granted and not granted',
      check: { value: { accessibility: true, screen_recording: false } },
      mic: { value: true },
      shown: [['Granted', 'perm-badge granted'], ['Granted', 'perm-badge granted'], ['Not granted', 'perm-badge denied']],
    },
    {
      name: 'the other way round',
      check: { value: { accessibility: false, screen_recording: true } },
      mic: { value: false },
      shown: [['Not granted', 'perm-badge denied'], ['Not granted', 'perm-badge denied'], ['Granted', 'perm-badge granted']],
    },
    {
      name: 'no sound server: both audio rows say so, whatever the microphone test answered',
      check: { value: { accessibility: true, screen_recording: false, sound_server: false } },
      mic: { value: false },
      shown: [['Granted', 'perm-badge granted'], ['No sound server', 'perm-badge denied'],
        ['No sound server', 'perm-badge denied']],
    },
    {
      name: 'a sound server that answers is no news',
      check: { value: { accessibility: false, screen_recording: true, sound_server: true } },
      mic: { value: true },
      shown: [['Not granted', 'perm-badge denied'], ['Granted', 'perm-badge granted'], ['Granted', 'perm-badge granted']],
    },
    {
      name: 'failures: the check keeps its badges (logged), the microphone counts as not granted',
      check: { error: 'no display' },
      mic: { error: 'no pulse server' },
      shown: [['Checking…', 'perm-badge'], ['Not granted', 'perm-badge denied'], ['Checking…', 'perm-badge']],
      errors: [/check_permissions failed: no display/],
    },
  ];
  for (const c of badges) {
    test(c.name, async () => {
      await withSettings({ answers: { check_permissions: c.check, request_microphone: c.mic } }, async (s) => {
        const { permissions: p } = await view(s);
        assert.deepEqual([p.accessibility, p.microphone, p.screen_recording], c.shown);
        assert.equal(s.errors.length, c.errors?.length ?? 0, s.errors.join('\n'));
        c.errors?.forEach((pattern, i) => assert.match(s.errors[i], pattern));
      });
    });
  }

  test('a sound server that goes and comes back: the audio rows follow, the microphone is tested again', async () => {
    const without = { value: { accessibility: true, screen_recording: false, sound_server: false } };
    const present = { value: { accessibility: true, screen_recording: true, sound_server: true } };
    await withSettings({ answers: { check_permissions: present, request_microphone: { value: true } } }, async (s) => {
      const audio = async () => {
        const { permissions: p } = await view(s);
        return [p.microphone, p.screen_recording];
      };
      const granted = ['Granted', 'perm-badge granted'];
      const missing = ['No sound server', 'perm-badge denied'];
      assert.deepEqual(await audio(), [granted, granted]);

      await setAnswer(s, 'check_permissions', without);
      await setAnswer(s, 'request_microphone', { value: false });
      await tick(s, 2000);
      assert.deepEqual(await audio(), [missing, missing]);
      // The page's own test of the microphone finds nothing either.
      await focusWindow(s);
      assert.deepEqual(await audio(), [missing, missing]);
      assert.equal(await count(s, 'request_microphone'), 2);

      await setAnswer(s, 'check_permissions', present);
      await setAnswer(s, 'request_microphone', { value: true });
      await tick(s, 2000);
      assert.equal(await count(s, 'request_microphone'), 3);
      assert.deepEqual(await audio(), [granted, granted]);
      await tick(s, 2000);
      assert.equal(await count(s, 'request_microphone'), 3);
    });
  });

  test('a failed check leaves the badges of the last good one', async () => {
    await withSettings({ answers: { check_permissions: { value: { accessibility: true, screen_recording: true } } } },
      async (s) => {
        await setAnswer(s, 'check_permissions', { error: 'gone' });
        await tick(s, 2000);
        const { permissions: p } = await view(s);
        assert.deepEqual([p.accessibility, p.screen_recording],
          [['Granted', 'perm-badge granted'], ['Granted', 'perm-badge granted']]);
      });
  });

  test('checks every 2 s; the microphone only at load and on focus', async () => {
    await withSettings({ answers: { check_permissions: { value: { accessibility: true, screen_recording: true } } } },
      async (s) => {
        await tick(s, 1999);
        assert.deepEqual([await count(s, 'check_permissions'), await count(s, 'request_microphone')], [1, 1]);
        await tick(s, 1);
        await tick(s, 2000 * 4);
        assert.deepEqual([await count(s, 'check_permissions'), await count(s, 'request_microphone')], [6, 1]);

        // Microphone tests are not guarded: the first is still unanswered.
        await focusWindow(s);
        await focusWindow(s);
        assert.deepEqual([await count(s, 'check_permissions'), await count(s, 'request_microphone')], [8, 3]);
        await answer(s, 'request_microphone', { value: true });
        assert.deepEqual((await view(s)).permissions.microphone, ['Granted', 'perm-badge granted']);

        const polls = await count(s, 'get_ai_model_status');
        await s.page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
        await tick(s, 30000);
        assert.deepEqual([await count(s, 'check_permissions'), await count(s, 'get_ai_model_status')], [8, polls]);
      });
  });

  // The window is hidden far longer than it is shown: a poll left running
  // there costs processor time all day.
  const hiding = [
    { name: 'shown at load, then hidden', startHidden: false },
    { name: 'loaded hidden, just before its first show', startHidden: true },
  ];
  for (const c of hiding) {
    test(`${c.name}: no polls while hidden; shown, both check at once and keep their periods`, async () => {
      const options = {
        startHidden: c.startHidden,
        answers: { check_permissions: { value: { accessibility: true, screen_recording: true } } },
      };
      await withSettings(options, async (s) => {
        const polls = async () => [await count(s, 'check_permissions'), await count(s, 'get_ai_model_status')];
        if (!c.startHidden) {
          await tick(s, 6000);
          assert.deepEqual(await polls(), [4, 3]);
          await s.setHidden(true);
        }
        const [permissions, models] = await polls();
        await tick(s, 60000);
        assert.deepEqual(await polls(), [permissions, models]);

        await s.setHidden(false);
        assert.deepEqual(await polls(), [permissions + 1, models + 1]);
        await tick(s, 6000);
        assert.deepEqual(await polls(), [permissions + 4, models + 3]);
        // The microphone is opened at load and on focus only.
        assert.equal(await count(s, 'request_microphone'), 1);

        await s.setHidden(true);
        await tick(s, 60000);
        assert.deepEqual(await polls(), [permissions + 4, models + 3]);
      });
    });
  }

  test('a slow check makes the ticks and a focus skip it', async () => {
    await withSettings({}, async (s) => {
      await tick(s, 2000 * 3);
      await focusWindow(s);
      assert.deepEqual([await count(s, 'check_permissions'), await count(s, 'request_microphone')], [1, 2]);
      await answer(s, 'check_permissions', { value: { accessibility: false, screen_recording: true } });
      assert.deepEqual((await view(s)).permissions.screen_recording, ['Granted', 'perm-badge granted']);
      await tick(s, 2000);
      assert.equal(await count(s, 'check_permissions'), 2);
      await answer(s, 'check_permissions', { error: 'slow and failed' });
      await focusWindow(s);
      assert.equal(await count(s, 'check_permissions'), 3);
    });
  });

  test('"Open Settings" asks the core to open the desktop\'s settings; a failure is logged and shown as text', async () => {
    const missing = { error: 'No such file or directory <b>pavucontrol</b>' };
    const shown = ['Could not open the settings: No such file or directory <b>pavucontrol</b>', 'status-msg error'];
    await withSettings({ answers: { open_permission_settings: missing } }, async (s) => {
      for (const name of ['accessibility', 'microphone', 'screen_recording']) {
        await click(s, `[data-permission="${name}"]`);
      }
      await settle(s);
      assert.deepEqual(await argsOf(s, 'open_permission_settings'),
        [{ permission: 'accessibility' }, { permission: 'microphone' }, { permission: 'screen_recording' }]);
      assert.equal(s.errors.length, 3);
      for (const error of s.errors) assert.match(error, /open_permission_settings failed: No such file or directory/);
      assert.deepEqual((await view(s)).footer, shown);
      assert.equal(await s.page.$eval('#statusMsg', (el) => el.children.length), 0);

      // It stays until something replaces it: a program that opens after
      // all, or a Save.
      await tick(s, 10000);
      assert.deepEqual((await view(s)).footer, shown);
      await setAnswer(s, 'open_permission_settings', { value: null });
      await click(s, '[data-permission="microphone"]');
      await settle(s);
      assert.deepEqual((await view(s)).footer, PLAIN_FOOTER);

      await setAnswer(s, 'open_permission_settings', missing);
      await click(s, '[data-permission="microphone"]');
      await settle(s);
      assert.deepEqual((await view(s)).footer, shown);
      await setAnswer(s, 'save_settings', { value: null });
      await click(s, '#saveBtn');
      await settle(s);
      assert.deepEqual((await view(s)).footer, SAVED);
    });
  });

  test('an opened program leaves a failed save\'s text alone', async () => {
    await withSettings({ answers: { open_permission_settings: { value: null } } }, async (s) => {
      await click(s, '#saveBtn');
      await answer(s, 'save_settings', { error: 'Permission denied' });
      await click(s, '[data-permission="accessibility"]');
      await settle(s);
      assert.deepEqual((await view(s)).footer, ['Permission denied', 'status-msg error']);
    });
  });
});

describe('models', { concurrency: true }, () => {
  const READY_ROW = { status: ['Ready', 'model-status ready'], button: 'hidden', progress: false, width: '' };
  const MISSING_ROW = { status: ['Not downloaded', 'model-status'], button: 'enabled', progress: false, width: '' };
  const STARTED_ROW = { status: ['Downloading…', 'model-status'], button: 'hidden', progress: true, width: '' };
  const FAILED_ROW = { ...MISSING_ROW, status: ['Download failed — try again', 'model-status'] };

  const statuses = [
    {
      status: undefined,
      whisper: ['Loading…', 'model-status'],
      summary: { status: ['Loading…', 'model-status'], button: 'enabled', progress: false, width: '' },
    },
    { status: { value: { summary_ready: true, whisper_ready: true } }, whisper: ['Ready', 'model-status ready'], summary: READY_ROW },
    { status: { value: { summary_ready: false, whisper_ready: false } }, whisper: ['Downloading…', 'model-status'], summary: MISSING_ROW },
    {
      status: { error: 'disk gone' },
      whisper: ['Loading…', 'model-status'],
      summary: { status: ['Loading…', 'model-status'], button: 'enabled', progress: false, width: '' },
      errors: [/get_ai_model_status failed: disk gone/],
    },
  ];
  for (const c of statuses) {
    test(`model status ${JSON.stringify(c.status ?? 'unanswered')}`, async () => {
      await withSettings({ answers: { get_ai_model_status: c.status } }, async (s) => {
        const v = await view(s);
        assert.deepEqual([v.whisper, v.summary], [c.whisper, c.summary]);
        assert.equal(s.errors.length, c.errors?.length ?? 0, s.errors.join('\n'));
        c.errors?.forEach((pattern, i) => assert.match(s.errors[i], pattern));
      });
    });
  }

  test('the status is asked every 3 s and after download-complete and model-ready', async () => {
    await withSettings({}, async (s) => {
      await tick(s, 2999);
      assert.equal(await count(s, 'get_ai_model_status'), 1);
      await tick(s, 1);
      await tick(s, 3000 * 2);
      assert.equal(await count(s, 'get_ai_model_status'), 4);
      await s.emit('download-complete');
      await s.emit('model-ready');
      assert.equal(await count(s, 'get_ai_model_status'), 6);
    });
  });

  test('Download: progress, completion and the polls in between', async () => {
    const missing = { value: { summary_ready: false, whisper_ready: true } };
    await withSettings({ answers: { get_ai_model_status: missing } }, async (s) => {
      await click(s, '#summaryDownloadBtn');
      assert.deepEqual((await view(s)).summary, STARTED_ROW);
      assert.deepEqual(await argsOf(s, 'start_summary_model_download'), [{}]);
      await answer(s, 'start_summary_model_download', { value: null });

      // The file appears only when the download ends: polls leave the row.
      await tick(s, 3000);
      assert.deepEqual((await view(s)).summary, STARTED_ROW);

      for (const [payload, width, status] of [
        [{ downloaded: 48_940_000, label: 'summary model', percent: 48.94, total: 1e8 }, '48.9%', 'Downloading… 49%'],
        [{ downloaded: 0, label: 'summary model', total: 0 }, '0%', 'Downloading… 0%'],
        [{ label: 'summary model', percent: 99.96 }, '100%', 'Downloading… 100%'],
      ]) {
        await s.emit('summary-model-download-progress', payload);
        assert.deepEqual((await view(s)).summary,
          { status: [status, 'model-status'], button: 'hidden', progress: true, width }, JSON.stringify(payload));
      }
      await tick(s, 3000);
      assert.equal((await view(s)).summary.status[0], 'Downloading… 100%');

      const polls = await count(s, 'get_ai_model_status');
      await setAnswer(s, 'get_ai_model_status', undefined);
      await s.emit('summary-model-download-complete');
      assert.deepEqual((await view(s)).summary, { ...READY_ROW, width: '100%' });
      assert.equal(await count(s, 'get_ai_model_status'), polls + 1);
      assert.equal(await count(s, 'start_summary_model_download'), 1);
    });
  });

  test('a download started elsewhere drives the row; Download then does nothing', async () => {
    const missing = { value: { summary_ready: false, whisper_ready: true } };
    await withSettings({ answers: { get_ai_model_status: missing } }, async (s) => {
      await s.emit('summary-model-download-progress', { downloaded: 1, label: 'summary model', percent: 12.5, total: 8 });
      assert.deepEqual((await view(s)).summary,
        { status: ['Downloading… 13%', 'model-status'], button: 'hidden', progress: true, width: '12.5%' });
      await click(s, '#summaryDownloadBtn');
      await tick(s, 3000);
      assert.equal(await count(s, 'start_summary_model_download'), 0);
      assert.equal((await view(s)).summary.status[0], 'Downloading… 13%');
    });
  });

  test('a download error shows its text once the status call has ended, with Download usable', async () => {
    const missing = { value: { summary_ready: false, whisper_ready: true } };
    await withSettings({ answers: { get_ai_model_status: missing, start_summary_model_download: { value: null } } },
      async (s) => {
        await click(s, '#summaryDownloadBtn');
        await s.emit('summary-model-download-progress', { percent: 30 });
        await setAnswer(s, 'get_ai_model_status', undefined);
        await s.emit('summary-model-download-error', 'HTTP 503 Service Unavailable for summary model');
        assert.deepEqual((await view(s)).summary,
          { status: ['Downloading… 30%', 'model-status'], button: 'hidden', progress: false, width: '30%' });
        await answer(s, 'get_ai_model_status', missing);
        assert.deepEqual((await view(s)).summary, { ...FAILED_ROW, width: '30%' });

        // Also when the status call fails; and Download works again.
        await s.emit('summary-model-download-error', 'again');
        await answer(s, 'get_ai_model_status', { error: 'x' });
        assert.deepEqual((await view(s)).summary, { ...FAILED_ROW, width: '30%' });
        await click(s, '#summaryDownloadBtn');
        assert.equal(await count(s, 'start_summary_model_download'), 2);
      });
  });

  test('a refused start restores the row; a start that starts nothing waits for the next poll', async () => {
    const missing = { value: { summary_ready: false, whisper_ready: true } };
    await withSettings({ answers: { get_ai_model_status: missing } }, async (s) => {
      await click(s, '#summaryDownloadBtn');
      await answer(s, 'start_summary_model_download', { error: 'no handle' });
      assert.deepEqual((await view(s)).summary, MISSING_ROW);
      assert.equal(s.errors.length, 1);
      assert.match(s.errors[0], /start_summary_model_download failed: no handle/);

      // The file has meanwhile appeared: no event follows.
      await click(s, '#summaryDownloadBtn');
      await answer(s, 'start_summary_model_download', { value: null });
      assert.deepEqual((await view(s)).summary, STARTED_ROW);
      await setAnswer(s, 'get_ai_model_status', { value: { summary_ready: true, whisper_ready: true } });
      await tick(s, 3000);
      assert.deepEqual((await view(s)).summary, READY_ROW);
    });
  });
});

describe('shortcut recorder', () => {
  let s;
  before(async () => {
    s = await openSettings(pages.browser, pages.server);
  });
  after(() => s?.close());

  // A fresh page: saved Shift+Alt+D, nothing pending, no validation answered.
  async function fresh() {
    await s.reload();
    await settle(s);
  }
  const validations = async () => (await argsOf(s, 'validate_shortcut')).map((a) => a.shortcut);

  const accelerators = [
    ['Alt+KeyD', 'Alt+D', ['Alt', 'D']],
    ['Meta+ArrowUp', 'Super+Up', ['Super', 'Up']],
    ['Meta+Numpad5', 'Super+5', ['Super', '5']],
    ['Control+NumpadEnter', 'Ctrl+Return', ['Ctrl', '↵']],
    ['Control+Shift+Digit1', 'Ctrl+Shift+1', ['Ctrl', '⇧', '1']],
    ['Shift+Control+Alt+Meta+F5', 'Super+Alt+Ctrl+Shift+F5', ['Super', 'Alt', 'Ctrl', '⇧', 'F5']],
    ['Meta+Alt+Space', 'Super+Alt+Space', ['Super', 'Alt', '␣']],
    ['Control+Shift+Space', 'Ctrl+Shift+Space', ['Ctrl', '⇧', '␣']],
    ['Alt+Backquote', 'Alt+Grave', ['Alt', 'Grave']],
    ['Shift+BracketLeft', 'Shift+LBracket', ['⇧', 'LBracket']],
    ['Alt+Backspace', 'Alt+Backspace', ['Alt', '⌫']],
    ['Alt+Delete', 'Alt+Delete', ['Alt', '⌦']],
    ['Control+Tab', 'Ctrl+Tab', ['Ctrl', 'Tab']],
    ['Alt+NumpadAdd', 'Alt+Add', ['Alt', 'Add']],
    ['Alt+Home', 'Alt+Home', ['Alt', 'Home']],
    ['Meta+Shift+Digit6', 'Super+Shift+6', ['Super', '⇧', '6']],
    // Near the reserved ones but not among them.
    ['Control+Meta+Space', 'Super+Ctrl+Space', ['Super', 'Ctrl', '␣']],
    ['Meta+KeyE', 'Super+E', ['Super', 'E']],
  ];
  for (const [keys, accelerator, shown] of accelerators) {
    test(`${keys} → ${accelerator}, valid: pending and shown`, async () => {
      await fresh();
      await clickRecorder(s);
      await press(s, keys);
      let v = await view(s);
      assert.deepEqual([v.keys, v.recording, v.shortcutStatus], [shown, false, ['checking…', 'shortcut-status checking']]);
      assert.deepEqual(await validations(), [accelerator]);
      await answer(s, 'validate_shortcut', { value: { ok: true } });
      v = await view(s);
      assert.deepEqual([v.keys, v.shortcutStatus], [shown, ['✓ valid', 'shortcut-status ok']]);
      await click(s, '#saveBtn');
      assert.equal((await argsOf(s, 'save_settings'))[0].shortcut, accelerator);
      assert.deepEqual(s.errors, []);
    });
  }

  // Every reserved combination, and the order the modifiers are pressed in
  // does not matter (Shift+Digit3 types # on most layouts: the key counts).
  const reserved = [
    'Meta+Space', 'Meta+Tab', 'Meta+KeyQ', 'Meta+KeyW', 'Meta+KeyH', 'Meta+KeyM', 'Control+Space',
    'Meta+Shift+Digit3', 'Meta+Shift+Digit4', 'Meta+Shift+Digit5', 'Shift+Meta+Digit4',
  ];
  test('reserved combinations are turned away without asking the core', async () => {
    await fresh();
    for (const keys of reserved) {
      await clickRecorder(s);
      await press(s, keys);
      const v = await view(s);
      assert.deepEqual([v.keys, v.recording, v.shortcutStatus],
        [DEFAULT_KEYS, false, ['Reserved by the system', 'shortcut-status err']], keys);
    }
    assert.deepEqual(await validations(), []);
  });

  const refusals = [
    {
      name: 'ok false with an error: the error text, escaped',
      outcome: { value: { error: "Invalid shortcut 'Ctrl+Return': <img src=x>", ok: false } },
      status: ["Invalid shortcut 'Ctrl+Return': <img src=x>", 'shortcut-status err'],
    },
    { name: 'ok false without an error: "invalid"', outcome: { value: { ok: false } }, status: ['invalid', 'shortcut-status err'] },
    { name: 'a failed call: "error checking"', outcome: { error: 'bridge down' }, status: ['error checking', 'shortcut-status err'] },
  ];
  for (const c of refusals) {
    test(`${c.name}; the shortcut shown before comes back`, async () => {
      await fresh();
      await clickRecorder(s);
      await press(s, 'Control+Enter');
      await answer(s, 'validate_shortcut', c.outcome);
      let v = await view(s);
      assert.deepEqual([v.keys, v.recording, v.shortcutStatus], [DEFAULT_KEYS, false, c.status]);
      assert.equal(await s.page.$$eval('#shortcutStatus *', (els) => els.length), 0);

      // A pending shortcut survives a refused capture.
      await clickRecorder(s);
      await press(s, 'Alt+KeyK');
      await answer(s, 'validate_shortcut', { value: { ok: true } });
      await clickRecorder(s);
      await press(s, 'Control+Enter');
      await answer(s, 'validate_shortcut', c.outcome);
      v = await view(s);
      assert.deepEqual([v.keys, v.shortcutStatus], [['Alt', 'K'], c.status]);
      await click(s, '#saveBtn');
      assert.equal((await argsOf(s, 'save_settings'))[0].shortcut, 'Alt+K');
    });
  }

  // Key events as WebKitGTK 2.50 under X delivers them, measured in the
  // program's settings window with key presses through XTest: the Super keys
  // are the key "Super" on the codes OSLeft/OSRight and never set metaKey,
  // not even on the keys pressed while they are held; Alt pressed after
  // Shift is the key "Meta" with metaKey (not altKey) set on its own press; a
  // modifier's key-up still carries its own flag. `live` holds the badges
  // after each event.
  const down = (key, code, flags, repeat) => ['keydown', key, code, flags, ...(repeat ? [repeat] : [])];
  const up = (key, code, flags) => ['keyup', key, code, flags];
  const RESERVED = ['Reserved by the system', 'shortcut-status err'];
  const webKitGtk = [
    {
      name: 'Super+Up',
      events: [down('Super', 'OSLeft', '----'), down('ArrowUp', 'ArrowUp', '----'), up('ArrowUp', 'ArrowUp', '----'),
        up('Super', 'OSLeft', '----')],
      live: [['Super'], ['Super', 'Up'], ['Super', 'Up'], ['Super', 'Up']],
      accelerator: 'Super+Up',
    },
    {
      name: 'right Super+K',
      events: [down('Super', 'OSRight', '----'), down('k', 'KeyK', '----'), up('k', 'KeyK', '----'),
        up('Super', 'OSRight', '----')],
      live: [['Super'], ['Super', 'K'], ['Super', 'K'], ['Super', 'K']],
      accelerator: 'Super+K',
    },
    {
      name: 'Super, Shift, 5: reserved as Meta+Shift+5',
      events: [down('Super', 'OSLeft', '----'), down('Shift', 'ShiftLeft', '---S'), down('%', 'Digit5', '---S'),
        up('%', 'Digit5', '---S'), up('Shift', 'ShiftLeft', '---S'), up('Super', 'OSLeft', '----')],
      live: [['Super'], ['Super', '⇧'], DEFAULT_KEYS, DEFAULT_KEYS, DEFAULT_KEYS, DEFAULT_KEYS],
      status: RESERVED,
    },
    {
      name: 'Shift, Super, 5: reserved as Meta+Shift+5',
      events: [down('Shift', 'ShiftLeft', '---S'), down('Super', 'OSLeft', '---S'), down('%', 'Digit5', '---S'),
        up('%', 'Digit5', '---S'), up('Super', 'OSLeft', '---S'), up('Shift', 'ShiftLeft', '---S')],
      live: [['⇧'], ['Super', '⇧'], DEFAULT_KEYS, DEFAULT_KEYS, DEFAULT_KEYS, DEFAULT_KEYS],
      status: RESERVED,
    },
    {
      name: 'Super+Space: reserved',
      events: [down('Super', 'OSLeft', '----'), down(' ', 'Space', '----')],
      live: [['Super'], DEFAULT_KEYS],
      status: RESERVED,
    },
    {
      name: 'Ctrl, Alt, K',
      events: [down('Control', 'ControlLeft', '--C-'), down('Alt', 'AltLeft', '-AC-'), down('k', 'KeyK', '-AC-'),
        up('k', 'KeyK', '-AC-'), up('Alt', 'AltLeft', '-AC-'), up('Control', 'ControlLeft', '--C-')],
      live: [['Ctrl'], ['Alt', 'Ctrl'], ['Alt', 'Ctrl', 'K'], ['Alt', 'Ctrl', 'K'], ['Alt', 'Ctrl', 'K'],
        ['Alt', 'Ctrl', 'K']],
      accelerator: 'Alt+Ctrl+K',
    },
    {
      name: 'Alt, Ctrl, K',
      events: [down('Alt', 'AltLeft', '-A--'), down('Control', 'ControlLeft', '-AC-'), down('k', 'KeyK', '-AC-')],
      live: [['Alt'], ['Alt', 'Ctrl'], ['Alt', 'Ctrl', 'K']],
      accelerator: 'Alt+Ctrl+K',
    },
    {
      name: 'Shift, then Alt (named Meta), let go: Alt and Shift, never Super',
      events: [down('Shift', 'ShiftLeft', '---S'), down('Meta', 'AltLeft', 'M--S'), up('Meta', 'AltLeft', '-A-S'),
        up('Shift', 'ShiftLeft', '---S')],
      live: [['⇧'], ['Alt', '⇧'], ['⇧'], []],
    },
    {
      name: 'Shift, Alt (named Meta), K',
      events: [down('Shift', 'ShiftLeft', '---S'), down('Meta', 'AltLeft', 'M--S'), down('K', 'KeyK', '-A-S')],
      live: [['⇧'], ['Alt', '⇧'], ['Alt', '⇧', 'K']],
      accelerator: 'Alt+Shift+K',
    },
    {
      name: 'right Shift, right Alt (named Meta), K',
      events: [down('Shift', 'ShiftRight', '---S'), down('Meta', 'AltRight', 'M--S'), down('K', 'KeyK', '-A-S')],
      live: [['⇧'], ['Alt', '⇧'], ['Alt', '⇧', 'K']],
      accelerator: 'Alt+Shift+K',
    },
    {
      name: 'Ctrl, Shift, Alt (named Meta), K',
      events: [down('Control', 'ControlLeft', '--C-'), down('Shift', 'ShiftLeft', '--CS'),
        down('Meta', 'AltLeft', 'M-CS'), down('K', 'KeyK', '-ACS')],
      live: [['Ctrl'], ['Ctrl', '⇧'], ['Alt', 'Ctrl', '⇧'], ['Alt', 'Ctrl', '⇧', 'K']],
      accelerator: 'Alt+Ctrl+Shift+K',
    },
    {
      name: 'Alt, Super, K',
      events: [down('Alt', 'AltLeft', '-A--'), down('Super', 'OSLeft', '-A--'), down('k', 'KeyK', '-A--')],
      live: [['Alt'], ['Super', 'Alt'], ['Super', 'Alt', 'K']],
      accelerator: 'Super+Alt+K',
    },
    {
      name: 'Super, Alt, K',
      events: [down('Super', 'OSLeft', '----'), down('Alt', 'AltLeft', '-A--'), down('k', 'KeyK', '-A--')],
      live: [['Super'], ['Super', 'Alt'], ['Super', 'Alt', 'K']],
      accelerator: 'Super+Alt+K',
    },
    {
      name: 'Ctrl, Super, Space: not reserved',
      events: [down('Control', 'ControlLeft', '--C-'), down('Super', 'OSLeft', '--C-'), down(' ', 'Space', '--C-')],
      live: [['Ctrl'], ['Super', 'Ctrl'], ['Super', 'Ctrl', '␣']],
      accelerator: 'Super+Ctrl+Space',
    },
    {
      name: 'Shift, Ctrl, Alt (named Meta), Super, F5',
      events: [down('Shift', 'ShiftLeft', '---S'), down('Control', 'ControlLeft', '--CS'),
        down('Meta', 'AltLeft', 'M-CS'), down('Super', 'OSLeft', '-ACS'), down('F5', 'F5', '-ACS'),
        up('F5', 'F5', '-ACS'), up('Super', 'OSLeft', '-ACS'), up('Meta', 'AltLeft', '-ACS'),
        up('Control', 'ControlLeft', '--CS'), up('Shift', 'ShiftLeft', '---S')],
      live: [['⇧'], ['Ctrl', '⇧'], ['Alt', 'Ctrl', '⇧'], ['Super', 'Alt', 'Ctrl', '⇧'],
        ...Array(6).fill(['Super', 'Alt', 'Ctrl', '⇧', 'F5'])],
      accelerator: 'Super+Alt+Ctrl+Shift+F5',
    },
    {
      name: 'Super with the keypad\'s 5, NumLock off',
      events: [down('Super', 'OSLeft', '----'), down('Unidentified', 'Numpad5', '----')],
      live: [['Super'], ['Super', '5']],
      accelerator: 'Super+5',
    },
    {
      name: 'Super let go before K: K alone, still capturing',
      events: [down('Super', 'OSLeft', '----'), up('Super', 'OSLeft', '----'), down('k', 'KeyK', '----'),
        up('k', 'KeyK', '----')],
      live: [['Super'], [], ['K'], ['K']],
    },
    {
      name: 'Super+Enter held: its repeats neither record again nor start a capture',
      events: [down('Super', 'OSLeft', '----'), down('Enter', 'Enter', '----'),
        down('Enter', 'Enter', '----', 'repeat'), down('Enter', 'Enter', '----', 'repeat'),
        up('Enter', 'Enter', '----'), up('Super', 'OSLeft', '----')],
      live: [['Super'], ['Super', '↵'], ['Super', '↵'], ['Super', '↵'], ['Super', '↵'], ['Super', '↵']],
      accelerator: 'Super+Return',
    },
    {
      name: 'the window loses the focus while Super is held: its key-up never comes',
      events: [down('Super', 'OSLeft', '----'), ['blur'], down('k', 'KeyK', '----')],
      live: [['Super'], [], ['K']],
    },
    {
      // A German layout: AltGr is the right Alt key, and no Alt for the
      // desktop's shortcuts.
      name: 'AltGr, K: no modifier, still capturing',
      events: [down('AltGraph', 'AltRight', '----'), down('ĸ', 'KeyK', '----'), up('ĸ', 'KeyK', '----'),
        up('AltGraph', 'AltRight', '----')],
      live: [['AltGraph'], ['K'], ['K'], ['K']],
    },
    {
      name: 'Ctrl held since before the window had the focus: its flag counts',
      events: [down('k', 'KeyK', '--C-')],
      live: [['Ctrl', 'K']],
      accelerator: 'Ctrl+K',
    },
  ];
  for (const c of webKitGtk) {
    test(`WebKitGTK: ${c.name}`, async () => {
      await fresh();
      await clickRecorder(s);
      assert.deepEqual(await replay(s, c.events), c.live);
      const v = await view(s);
      if (!c.accelerator) {
        assert.deepEqual([v.recording, v.shortcutStatus], c.status ? [false, c.status] : [true, NO_STATUS]);
        assert.deepEqual(await validations(), []);
        return;
      }
      assert.deepEqual([v.recording, await validations()], [false, [c.accelerator]]);
      await answer(s, 'validate_shortcut', { value: { ok: true } });
      assert.deepEqual((await view(s)).shortcutStatus, ['✓ valid', 'shortcut-status ok']);
      await click(s, '#saveBtn');
      assert.equal((await argsOf(s, 'save_settings'))[0].shortcut, c.accelerator);
      assert.deepEqual(s.errors, []);
    });
  }

  test('keys without a modifier and modifiers alone keep capturing with live badges; Escape cancels', async () => {
    await fresh();
    await clickRecorder(s);
    let v = await view(s);
    assert.deepEqual([v.keys, v.recording, v.shortcutStatus], [[], true, NO_STATUS]);
    for (const [keys, shown] of [['KeyD', ['D']], ['Digit7', ['7']], ['ArrowUp', ['↑']], ['Enter', ['↵']],
      ['Backslash', ['\\']], ['F2', ['F2']]]) {
      await press(s, keys);
      v = await view(s);
      assert.deepEqual([v.keys, v.recording], [shown, true], keys);
    }
    await s.page.keyboard.down('Meta');
    await s.page.keyboard.down('Shift');
    v = await view(s);
    assert.deepEqual([v.keys, v.recording], [['Super', '⇧'], true]);
    await s.page.keyboard.up('Shift');
    await s.page.keyboard.up('Meta');
    await s.page.keyboard.down('Control');
    await s.page.keyboard.down('Alt');
    assert.deepEqual((await view(s)).keys, ['Alt', 'Ctrl']);
    await press(s, 'Escape');
    await s.page.keyboard.up('Alt');
    await s.page.keyboard.up('Control');
    v = await view(s);
    assert.deepEqual([v.keys, v.recording, v.shortcutStatus], [DEFAULT_KEYS, false, NO_STATUS]);
    assert.deepEqual(await validations(), []);
  });

  test('a click starts and ends a capture; Enter and Space start one from the keyboard', async () => {
    await fresh();
    await clickRecorder(s);
    await clickRecorder(s);
    let v = await view(s);
    assert.deepEqual([v.keys, v.recording], [DEFAULT_KEYS, false]);
    await press(s, 'KeyD');
    assert.equal((await view(s)).recording, false);
    await press(s, 'Enter');
    assert.equal((await view(s)).recording, true);
    await press(s, 'Escape');
    await press(s, 'Space');
    v = await view(s);
    assert.deepEqual([v.keys, v.recording], [[], true]);
    await press(s, 'Escape');
    assert.deepEqual(await validations(), []);
  });

  test('a save makes the pending shortcut the saved one and empties the status', async () => {
    await fresh();
    await clickRecorder(s);
    await press(s, 'Meta+KeyK');
    await answer(s, 'validate_shortcut', { value: { ok: true } });
    await click(s, '#saveBtn');
    await answer(s, 'save_settings', { error: 'Failed to register shortcut: taken' });
    let v = await view(s);
    assert.deepEqual([v.keys, v.shortcutStatus], [['Super', 'K'], ['✓ valid', 'shortcut-status ok']]);

    await click(s, '#saveBtn');
    await answer(s, 'save_settings', { value: null });
    v = await view(s);
    assert.deepEqual([v.keys, v.shortcutStatus, v.footer], [['Super', 'K'], NO_STATUS, SAVED]);
    // Saved now: a cancelled capture returns to it, and Save sends it.
    await clickRecorder(s);
    await press(s, 'Escape');
    assert.deepEqual((await view(s)).keys, ['Super', 'K']);
    await click(s, '#saveBtn');
    assert.deepEqual((await argsOf(s, 'save_settings')).map((a) => a.shortcut), ['Super+K', 'Super+K', 'Super+K']);
  });

  test('a combination validated while a save is on its way stays pending', async () => {
    await fresh();
    await clickRecorder(s);
    await press(s, 'Alt+KeyK');
    await click(s, '#saveBtn');
    await answer(s, 'validate_shortcut', { value: { ok: true } });
    await answer(s, 'save_settings', { value: null });
    const v = await view(s);
    assert.deepEqual([v.keys, v.shortcutStatus, v.footer], [['Alt', 'K'], ['✓ valid', 'shortcut-status ok'], SAVED]);
    await click(s, '#saveBtn');
    assert.deepEqual((await argsOf(s, 'save_settings')).map((a) => a.shortcut), ['Shift+Alt+D', 'Alt+K']);
  });

  test('the answer to a validation the user has moved on from is dropped', async () => {
    await fresh();
    await clickRecorder(s);
    await press(s, 'Alt+KeyJ');
    await clickRecorder(s);
    await press(s, 'KeyX');
    await answer(s, 'validate_shortcut', { value: { ok: true } });
    const v = await view(s);
    assert.deepEqual([v.keys, v.recording, v.shortcutStatus], [['X'], true, NO_STATUS]);
    await press(s, 'Escape');
    assert.deepEqual((await view(s)).keys, DEFAULT_KEYS);
    await click(s, '#saveBtn');
    assert.equal((await argsOf(s, 'save_settings'))[0].shortcut, 'Shift+Alt+D');
  });

  // Every status the recorder shows, the core's refusal of a key another
  // program holds among them, on the window's 420 px: whole, on one line,
  // and the field and its label stay where and as large as they were, so the
  // next click on the field finds it.
  test('every status shows whole on one line and leaves the field and its label in place', async () => {
    await fresh();
    const idle = await recorderLayout(s);
    const statuses = [
      { keys: 'Meta+Space', text: 'Reserved by the system' },
      { keys: 'Alt+KeyK', text: 'checking…' },
      { keys: 'Alt+KeyK', outcome: { value: { ok: true } }, text: '✓ valid' },
      {
        keys: 'Alt+KeyK',
        outcome: { value: { ok: false, error: 'Unable to register hotkey: XGrabKey failed for KeyK' } },
        text: 'Unable to register hotkey: XGrabKey failed for KeyK',
      },
      { keys: 'Alt+KeyK', outcome: { error: 'bridge down' }, text: 'error checking' },
    ];
    for (const c of statuses) {
      await clickRecorder(s);
      await press(s, c.keys);
      if (c.outcome) await answer(s, 'validate_shortcut', c.outcome);
      const shown = await recorderLayout(s);
      assert.deepEqual(shown.status, { text: c.text, lines: 1, whole: true }, c.text);
      assert.deepEqual([shown.field, shown.label], [idle.field, idle.label], c.text);
    }
  });
});

describe('stored shortcuts as key badges', { concurrency: true }, () => {
  const cases = [
    ['Shift+Alt+D', ['⇧', 'Alt', 'D']],
    ['Cmd+Option+Control+Return', ['Super', 'Alt', 'Ctrl', '↵']],
    ['Meta+Enter', ['Super', '↵']],
    ['Super+ArrowLeft', ['Super', '←']],
    ['Ctrl+ArrowRight', ['Ctrl', '→']],
    ['Alt+ArrowDown', ['Alt', '↓']],
    ['D', ['D']],
    ['Ctrl+<img src=x onerror=alert(1)>', ['Ctrl', '<img src=x onerror=alert(1)>']],
  ];
  for (const [shortcut, keys] of cases) {
    test(`"${shortcut}" → ${keys.join(' ')}`, async () => {
      await withSettings({ answers: { get_settings: { value: { ...STORED, shortcut } } } }, async (s) => {
        assert.deepEqual((await view(s)).keys, keys);
        // The badges come before the capture hint.
        assert.equal(await s.page.$eval('#shortcutDisplay', (el) => el.lastElementChild.textContent), 'press keys…');
      });
    });
  }
});

// The meeting page: start-up, the record toggle and its timer, the live
// transcript, the list and its search, the banners, and the detail view
// with its edits, summaries, exports and deletion.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { usePageBrowser } from './harness.mjs';
import {
  HOSTILE, MEETINGS, answer, click, commands, count, editTitle, grantClipboard, invocations, openItem,
  openMeeting, readClipboard, refuseClipboard, setAnswer, settle, tick, typeInto, until, view, writeClipboard,
} from './meeting-helpers.mjs';

const pages = usePageBrowser();

const open = (options) => openMeeting(pages.browser, pages.server, options);

async function withMeeting(options, check) {
  const s = await open(options);
  try {
    await check(s);
  } finally {
    await s.close();
  }
}

const lastInvocation = async (s) => (await invocations(s)).at(-1);
// Elements that hostile stored texts would have created, had they become markup.
const injected = (s) => s.page.evaluate(() => ({
  elements: document.querySelectorAll('.notepad img, .notepad script, .notepad b, .notepad i, .notepad u').length,
  pwned: window.__pwned ?? null,
}));

const PILL_READY = { text: 'ready', pill: 'status-pill', dot: 'status-dot' };
const PILL_RECORDING = { text: 'recording', pill: 'status-pill recording', dot: 'status-dot live' };
const RECORD = { label: 'Record', recording: false, disabled: false };
const STOP = { label: 'Stop', recording: true, disabled: false };
const PERMISSION_TEXT = 'Mirl needs access to the system audio to capture meeting audio.';

const LIST_ITEMS = [
  { title: 'Design review', meta: ['Fri, 14 Mar 2025', '·', '2 mins'], preview: 'We agreed on the new logo.' },
  { title: 'Untitled Meeting', meta: ['Thu, 13 Mar 2025', '· In progress'], preview: 'still going' },
  { title: HOSTILE.title, meta: ['Sat, 1 Feb 2025', '·', '<1 min'], preview: HOSTILE.transcript },
];

// Presses Record and lets the core answer that the meeting started.
async function startRecording(s) {
  await click(s, '#btnRecord');
  await answer(s, 'toggle_meeting_capture', { value: true });
}

describe('start-up', { concurrency: true }, () => {
  test('waits for the speech model, asking every 500 ms, then shows the list', async () => {
    await withMeeting({ answers: { whisper_ready: undefined } }, async (s) => {
      let v = await view(s);
      assert.deepEqual(v.pill, { text: 'loading...', pill: 'status-pill loading', dot: 'status-dot loading' });
      assert.deepEqual(v.record, { ...RECORD, disabled: true });
      assert.deepEqual([v.views, v.list, v.duration, v.error, v.perm],
        [['meetingList'], { items: [], empty: null }, null, null, null]);
      assert.equal(await s.page.title(), 'Mirl');
      assert.deepEqual((await s.harness(() => window.__harness.listened())).sort(), [
        'meeting-result', 'meeting-transcription', 'model-load-error', 'permission-needed',
        'summary-model-download-complete', 'summary-model-download-error', 'summary-model-download-progress',
      ]);

      await answer(s, 'whisper_ready', { value: false });
      await tick(s, 499);
      assert.equal(await count(s, 'whisper_ready'), 1);
      await tick(s, 1);
      assert.equal(await count(s, 'whisper_ready'), 2);
      await answer(s, 'whisper_ready', { error: 'bridge down' });
      await s.emit('model-load-error', 'invalid model file');
      await tick(s, 500);
      assert.equal(await count(s, 'whisper_ready'), 3);
      v = await view(s);
      assert.equal(v.error, 'Model failed to load: invalid model file');
      assert.deepEqual([v.pill.text, v.record.disabled, v.list.items], ['loading...', true, []]);

      await answer(s, 'whisper_ready', { value: true });
      v = await view(s);
      assert.deepEqual([v.pill, v.record, v.views], [PILL_READY, RECORD, ['meetingList']]);
      assert.deepEqual(v.list.items, LIST_ITEMS);
      assert.deepEqual(await commands(s),
        ['whisper_ready', 'whisper_ready', 'whisper_ready', 'get_meeting_status', 'list_meetings']);
      await tick(s, 5000);
      assert.equal(await count(s, 'whisper_ready'), 3);
      assert.deepEqual(await s.globals(), []);
      assert.deepEqual(s.errors, []);
    });
  });

  test('a capture still running shows the live view from 00:00, without earlier chunks', async () => {
    await withMeeting({ answers: { get_meeting_status: { value: true } } }, async (s) => {
      const v = await view(s);
      assert.deepEqual([v.pill, v.record, v.duration, v.views], [PILL_RECORDING, STOP, '00:00', ['liveView']]);
      assert.deepEqual([v.live.blocks, v.live.cursorIn], [[], 'end']);
      assert.equal(await count(s, 'list_meetings'), 1);
      await tick(s, 1000);
      assert.equal((await view(s)).duration, '00:01');
    });
  });

  // Other programs drive the page by these ids.
  test('named elements and their fixed texts', async () => {
    await withMeeting({}, async (s) => {
      const texts = {
        statusPill: 'ready', btnLabel: 'Record', copyBtn: 'Copy', duration: '00:00', btnBack: '← Back',
        btnGenerate: 'Generate Summary', summaryProgressText: 'Downloading model…', btnExportMd: 'Export MD',
        btnExportTxt: 'Export TXT', btnExportJson: 'Export JSON', btnDelete: 'Delete',
        confirmBar: 'Delete this meeting? Cancel Delete', summarySection: 'Summary Edit',
        actionsSection: 'Action Items Edit', btnEditSummary: 'Edit', btnEditActions: 'Edit',
      };
      const ids = [
        ...Object.keys(texts), 'statusDot', 'statusText', 'searchBox', 'errorBanner', 'permBanner', 'permBannerText',
        'toolbar', 'btnRecord', 'notepad', 'meetingList', 'liveView', 'transcriptContent', 'detailView',
        'detailTitle', 'detailDate', 'summaryProgressWrap', 'summaryProgressFill', 'detailSummary', 'editSummaryBox',
        'detailActions', 'editActionsBox', 'detailTranscript',
      ];
      const page = await s.page.evaluate(([ids, textIds]) => ({
        missing: ids.filter((id) => !document.getElementById(id)),
        texts: Object.fromEntries(textIds.map((id) =>
          [id, document.getElementById(id)?.textContent.replace(/\s+/g, ' ').trim()])),
        search: document.getElementById('searchBox').placeholder,
      }), [ids, Object.keys(texts)]);
      assert.deepEqual(page, { missing: [], texts, search: 'Search...' });
    });
  });

  const failures = [
    { name: 'get_meeting_status fails: not recording', answers: { get_meeting_status: { error: 'x' } }, items: 3 },
    {
      name: 'list_meetings fails: logged, the list stays empty',
      answers: { list_meetings: { error: 'database is locked' } },
      items: 0,
      errors: [/list_meetings failed: database is locked/],
    },
    { name: 'no meetings: the empty state', answers: { list_meetings: { value: [] } }, items: 0, empty: true },
  ];
  for (const c of failures) {
    test(c.name, async () => {
      await withMeeting({ answers: c.answers }, async (s) => {
        const v = await view(s);
        assert.deepEqual([v.pill, v.record, v.views], [PILL_READY, RECORD, ['meetingList']]);
        assert.equal(v.list.items.length, c.items);
        assert.equal(v.list.empty, c.empty ? 'Press record to begin transcribing your meeting' : null);
        assert.equal(s.errors.length, c.errors?.length ?? 0, s.errors.join('\n'));
        c.errors?.forEach((pattern, i) => assert.match(s.errors[i], pattern));
      });
    });
  }
});

describe('meeting list', { concurrency: true }, () => {
  test('stored texts stay text', async () => {
    await withMeeting({}, async (s) => {
      assert.deepEqual((await view(s)).list.items, LIST_ITEMS);
      assert.deepEqual(await injected(s), { elements: 0, pwned: null });
    });
  });

  // Minutes are rounded, halves up; the date is the local day of the start.
  const at = (seconds) => new Date(Date.UTC(2025, 5, 2, 12, 0, seconds)).toISOString().replace('Z', '+00:00');
  const durations = [
    [29, '<1 min'], [30, '1 min'], [60, '1 min'], [89, '1 min'], [90, '2 mins'], [3600, '60 mins'],
  ];
  test('meta lines: date and duration, or In progress', async () => {
    const list = [
      ...durations.map(([seconds], i) => ({ ...MEETINGS[0], id: 10 + i, started_at: at(0), ended_at: at(seconds) })),
      { ...MEETINGS[0], id: 20, started_at: at(0), ended_at: null },
      { ...MEETINGS[0], id: 21, started_at: '', ended_at: at(60) },
      // Stored times carry no, three, six or nine fraction digits.
      { ...MEETINGS[0], id: 22, started_at: '2025-06-02T12:00:00.123456789+00:00', ended_at: '2025-06-02T12:01:30.123456+00:00' },
    ];
    await withMeeting({ answers: { list_meetings: { value: list } } }, async (s) => {
      const metas = (await view(s)).list.items.map((item) => item.meta);
      assert.deepEqual(metas, [
        ...durations.map(([, text]) => ['Mon, 2 Jun 2025', '·', text]),
        ['Mon, 2 Jun 2025', '· In progress'],
        ['', '·', ''],
        ['Mon, 2 Jun 2025', '·', '2 mins'],
      ]);
    });
  });

  test('search filters the cached list by title or transcript, ignoring case and outer blanks', async () => {
    await withMeeting({}, async (s) => {
      const before = (await commands(s)).length;
      const searches = [
        ['AGREED', ['Design review']],
        ['  design ', ['Design review']],
        ['GOING', ['Untitled Meeting']],
        ['<b>', [HOSTILE.title]],
        ['   ', ['Design review', 'Untitled Meeting', HOSTILE.title]],
        ['untitled', []],
        ['zebra', []],
        ['', ['Design review', 'Untitled Meeting', HOSTILE.title]],
      ];
      for (const [query, titles] of searches) {
        await typeInto(s, '#searchBox', query);
        const { list } = await view(s);
        assert.deepEqual(list.items.map((item) => item.title), titles, `query "${query}"`);
        assert.equal(list.empty, titles.length ? null : 'No meetings match your search', `query "${query}"`);
      }
      assert.equal((await commands(s)).length, before);
    });
  });

  test('a failed reload keeps the shown list', async () => {
    await withMeeting({}, async (s) => {
      await setAnswer(s, 'list_meetings', { error: 'disk I/O error' });
      await s.emit('meeting-result', 'a transcript');
      assert.equal(await count(s, 'list_meetings'), 2);
      assert.deepEqual((await view(s)).list.items, LIST_ITEMS);
      assert.equal(s.errors.length, 1);
      assert.match(s.errors[0], /list_meetings failed: disk I\/O error/);
    });
  });

  const results = [
    { name: 'the list is shown: reloaded', reloads: 1 },
    { name: 'a meeting is open: not reloaded', act: (s) => openItem(s, 0), reloads: 0 },
    { name: 'a meeting is recording: not reloaded', act: startRecording, reloads: 0 },
  ];
  for (const c of results) {
    test(`meeting-result while ${c.name}`, async () => {
      await withMeeting({}, async (s) => {
        await c.act?.(s);
        const before = await count(s, 'list_meetings');
        await s.emit('meeting-result', 'We agreed on the new logo.');
        assert.equal(await count(s, 'list_meetings') - before, c.reloads);
      });
    });
  }
});

describe('record toggle', { concurrency: true }, () => {
  test('start, the timer, stop and start again', async () => {
    await withMeeting({}, async (s) => {
      await s.page.clock.pauseAt(Date.UTC(2025, 0, 1, 12));
      await s.emit('model-load-error', 'bad');
      await s.emit('permission-needed', 'screen_recording');

      await click(s, '#btnRecord');
      let v = await view(s);
      assert.deepEqual([v.record, v.pill, v.error, v.perm], [{ ...RECORD, disabled: true }, PILL_READY, null, null]);
      await click(s, '#btnRecord');
      await s.page.$eval('#btnRecord', (b) => { b.disabled = false; b.click(); });
      assert.equal(await count(s, 'toggle_meeting_capture'), 1);

      await answer(s, 'toggle_meeting_capture', { value: true });
      v = await view(s);
      assert.deepEqual([v.record, v.pill, v.duration, v.views], [STOP, PILL_RECORDING, '00:00', ['liveView']]);
      assert.deepEqual([v.live.date, v.live.blocks, v.live.cursorIn], ['Wednesday, 1 January 2025', [], 'end']);

      const clock = [[999, '00:00'], [1, '00:01'], [3598_000, '59:59'], [1000, '60:00'], [2400_000, '100:00']];
      for (const [ms, shown] of clock) {
        await tick(s, ms);
        assert.equal((await view(s)).duration, shown);
      }

      await s.emit('meeting-transcription', { speaker: 'You', text: 'Hello' });
      await click(s, '#btnRecord');
      assert.deepEqual((await view(s)).record, { ...STOP, disabled: true });
      await answer(s, 'toggle_meeting_capture', { value: false });
      v = await view(s);
      assert.deepEqual([v.record, v.pill, v.duration, v.views], [RECORD, PILL_READY, null, ['meetingList']]);
      assert.equal(v.live.cursorIn, null);
      assert.equal(await count(s, 'list_meetings'), 2);
      await tick(s, 5000);
      assert.equal(await s.page.$eval('#duration', (d) => d.textContent), '100:00');

      await startRecording(s);
      v = await view(s);
      assert.deepEqual([v.record, v.duration, v.live.blocks], [STOP, '00:00', []]);
      await tick(s, 1000);
      assert.equal((await view(s)).duration, '00:01');
      assert.deepEqual(s.errors, []);
    });
  });

  test('a start refused for the permission shows the permission banner', async () => {
    await withMeeting({}, async (s) => {
      await click(s, '#btnRecord');
      await answer(s, 'toggle_meeting_capture', { value: false });
      let v = await view(s);
      assert.deepEqual([v.perm, v.record, v.pill, v.views], [PERMISSION_TEXT, RECORD, PILL_READY, ['meetingList']]);

      await s.emit('permission-needed', 'screen_recording');
      assert.equal((await view(s)).perm, PERMISSION_TEXT);
      await setAnswer(s, 'open_permission_settings', { error: 'no settings application' });
      await click(s, '#btnOpenSettings');
      assert.deepEqual(await lastInvocation(s),
        { command: 'open_permission_settings', args: { permission: 'screen_recording' } });
      assert.equal((await view(s)).perm, PERMISSION_TEXT);
      assert.equal(s.errors.length, 1);
      assert.match(s.errors[0], /open_permission_settings failed: no settings application/);

      await click(s, '#btnDismiss');
      assert.equal((await view(s)).perm, null);
      await s.emit('permission-needed', 'accessibility');
      assert.equal((await view(s)).perm, null);
    });
  });

  const failures = [
    { name: 'a failed start leaves the list', recording: false, views: ['meetingList'] },
    { name: 'a failed stop ends the recording look and keeps the live view', recording: true, views: ['liveView'] },
  ];
  for (const c of failures) {
    test(c.name, async () => {
      await withMeeting({}, async (s) => {
        if (c.recording) await startRecording(s);
        await click(s, '#btnRecord');
        const text = 'Still finishing the previous meeting — try again in a moment.';
        await answer(s, 'toggle_meeting_capture', { error: text });
        const v = await view(s);
        assert.deepEqual([v.error, v.record, v.pill, v.duration, v.views, v.live.cursorIn],
          [text, RECORD, PILL_READY, null, c.views, null]);
        // Not recording: the next press starts.
        await startRecording(s);
        assert.deepEqual((await view(s)).record, STOP);
      });
    });
  }
});

describe('live transcript', () => {
  let s;
  before(async () => {
    s = await open();
    await grantClipboard(s, pages.server);
  });
  after(() => s?.close());

  const chunks = [
    { speaker: 'You', text: '  Hello there ' },
    { speaker: 'You', text: 'how are you' },
    { speaker: 'Participant', text: 'Fine.' },
    { speaker: 'Participant', text: ' \n ' },
    { speaker: 'You' },
    null,
    { speaker: HOSTILE.speaker, text: HOSTILE.transcript },
  ];
  const BLOCKS = [
    { speaker: 'You', text: 'Hello there how are you' },
    { speaker: 'Participant', text: 'Fine.' },
    { speaker: HOSTILE.speaker, text: HOSTILE.transcript },
  ];

  test('chunks group by speaker behind the cursor; Copy copies them joined', async () => {
    await s.reload();
    await startRecording(s);
    for (const chunk of chunks) await s.emit('meeting-transcription', chunk);
    const v = await view(s);
    assert.deepEqual([v.live.blocks, v.live.cursorIn], [BLOCKS, 2]);
    assert.deepEqual(await injected(s), { elements: 0, pwned: null });

    await click(s, '#copyBtn');
    await until(async () => (await view(s)).copy === 'Copied');
    assert.equal(await readClipboard(s), `Hello there how are you Fine. ${HOSTILE.transcript}`);
    await tick(s, 1999);
    assert.equal((await view(s)).copy, 'Copied');
    await tick(s, 1);
    assert.equal((await view(s)).copy, 'Copy');
    assert.deepEqual(s.errors, []);
  });

  test('Clear empties the transcript and the buffer; chunks after a stop still arrive, without cursor', async () => {
    await s.reload();
    await startRecording(s);
    await s.emit('meeting-transcription', { speaker: 'You', text: 'Gone soon' });
    await click(s, '#clearBtn');
    let v = await view(s);
    assert.deepEqual([v.live.blocks, v.live.cursorIn, v.record], [[], null, STOP]);
    assert.equal(await count(s, 'toggle_meeting_capture'), 1);

    await s.emit('meeting-transcription', { speaker: 'Mixed', text: 'One' });
    assert.equal((await view(s)).live.cursorIn, 0);
    await click(s, '#btnRecord');
    await answer(s, 'toggle_meeting_capture', { value: false });
    await s.emit('meeting-transcription', { speaker: 'Mixed', text: 'last words' });
    await s.emit('meeting-transcription', { speaker: 'You', text: 'bye' });
    v = await view(s);
    assert.deepEqual(v.live.blocks, [{ speaker: 'Mixed', text: 'One last words' }, { speaker: 'You', text: 'bye' }]);
    assert.equal(v.live.cursorIn, null);

    await writeClipboard(s, 'before');
    await click(s, '#copyBtn');
    await until(async () => (await view(s)).copy === 'Copied');
    assert.equal(await readClipboard(s), 'One last words bye');
  });

  test('a hidden window stops its animations and keeps its layout', async () => {
    await s.reload();
    await startRecording(s);
    const running = () => s.page.evaluate(() => document.getAnimations()
      .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => a.animationName).sort());
    const setHidden = (hidden) => s.page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    const shown = ['blink', 'blink', 'breathe'];
    assert.deepEqual(await running(), shown);
    await setHidden(true);
    assert.deepEqual([await running(), (await view(s)).views], [[], ['liveView']]);
    await setHidden(false);
    assert.deepEqual(await running(), shown);
  });

  test('a refused clipboard shows the error', async () => {
    await s.reload();
    await refuseClipboard(s);
    await click(s, '#copyBtn');
    await until(async () => (await view(s)).error !== null);
    const v = await view(s);
    assert.deepEqual([v.error, v.copy], ['Copy failed: NotAllowedError: Write permission denied.', 'Copy']);
  });
});

describe('detail view', { concurrency: true }, () => {
  test('opening meetings: header, summary, action items and transcript', async () => {
    await withMeeting({}, async (s) => {
      await openItem(s, 0);
      let v = await view(s);
      assert.deepEqual(v.views, ['detailView']);
      assert.deepEqual(
        { title: v.detail.title, date: v.detail.date, generate: v.detail.generate, progress: v.detail.progress },
        {
          title: 'Design review', date: 'Fri, 14 Mar 2025',
          generate: { label: 'Regenerate Summary', disabled: false }, progress: null,
        });
      assert.deepEqual(v.detail.summary, { text: 'Logo approved.', placeholder: false });
      assert.deepEqual(v.detail.actions, ['- Ship the logo', '- Tell marketing']);
      assert.deepEqual([v.detail.transcript, v.detail.confirm], ['', false]);
      assert.deepEqual(await lastInvocation(s), { command: 'get_meeting_segments', args: { id: 3 } });
      await answer(s, 'get_meeting_segments',
        { value: [['You', 'We agreed'], ['You', 'on the new logo.'], ['Participant', 'Good.'], ['You', 'Bye.']] });
      assert.deepEqual((await view(s)).detail.blocks, [
        { speaker: 'You', text: 'We agreed on the new logo.' },
        { speaker: 'Participant', text: 'Good.' },
        { speaker: 'You', text: 'Bye.' },
      ]);

      await click(s, '#btnBack');
      assert.deepEqual((await view(s)).views, ['meetingList']);
      assert.equal(await count(s, 'list_meetings'), 2);

      await openItem(s, 1);
      await answer(s, 'get_meeting_segments', { value: [] });
      v = await view(s);
      assert.deepEqual([v.detail.title, v.detail.date, v.detail.generate],
        ['Untitled Meeting', 'Thu, 13 Mar 2025', { label: 'Generate Summary', disabled: false }]);
      assert.deepEqual([v.detail.summary, v.detail.actions],
        [{ text: 'No summary yet.', placeholder: true }, ['No action items yet.']]);
      assert.deepEqual([v.detail.blocks, v.detail.transcript], [[], 'still going']);

      await click(s, '#btnBack');
      await openItem(s, 2);
      await answer(s, 'get_meeting_segments', { error: 'no such table: meeting_segments' });
      v = await view(s);
      assert.deepEqual([v.detail.title, v.detail.summary.text, v.detail.actions, v.detail.transcript],
        [HOSTILE.title, HOSTILE.summary, [HOSTILE.action_items], HOSTILE.transcript]);
      assert.deepEqual(await injected(s), { elements: 0, pwned: null });
      assert.equal(s.errors.length, 1);
      assert.match(s.errors[0], /get_meeting_segments failed: no such table: meeting_segments/);
    });
  });

  test('segments of a meeting left before they arrive are dropped', async () => {
    await withMeeting({}, async (s) => {
      await openItem(s, 0);
      await click(s, '#btnBack');
      await setAnswer(s, 'get_meeting_segments', { value: [['Participant', 'B speaks']] });
      await openItem(s, 1);
      await answer(s, 'get_meeting_segments', { value: [['You', 'A speaks']] });
      const v = await view(s);
      assert.deepEqual([v.detail.title, v.detail.blocks],
        ['Untitled Meeting', [{ speaker: 'Participant', text: 'B speaks' }]]);
    });
  });

  test('the title is saved trimmed at every loss of focus, never empty; the cache follows a success', async () => {
    await withMeeting({ answers: { update_meeting_title: { value: null } } }, async (s) => {
      await openItem(s, 0);
      await editTitle(s, '  Roadmap  ');
      assert.equal((await view(s)).detail.title, 'Roadmap');
      await editTitle(s, 'Roadmap');
      await editTitle(s, ' \n ');
      assert.equal((await view(s)).detail.title, '');
      await s.page.focus('#detailTitle');
      await s.page.keyboard.press('Control+A');
      await s.page.keyboard.type('Weekly sync');
      await s.page.keyboard.press('Enter');
      const saves = async () =>
        (await invocations(s)).filter((i) => i.command === 'update_meeting_title').map((i) => i.args);
      assert.deepEqual(await saves(),
        [{ id: 3, title: 'Roadmap' }, { id: 3, title: 'Roadmap' }, { id: 3, title: 'Weekly sync' }]);
      assert.equal(await s.page.evaluate(() => document.activeElement.id), '');
      assert.equal((await view(s)).detail.title, 'Weekly sync');

      // Reopened from the cache, as the list is not fetched again.
      await setAnswer(s, 'list_meetings', null);
      await setAnswer(s, 'update_meeting_title', { error: 'attempt to write a readonly database' });
      await editTitle(s, 'Lost');
      assert.equal((await saves()).length, 4);
      assert.equal((await view(s)).detail.title, 'Lost');
      await click(s, '#btnBack');
      await openItem(s, 0);
      assert.equal((await view(s)).detail.title, 'Weekly sync');
      assert.equal(s.errors.length, 1);
      assert.match(s.errors[0], /update_meeting_title failed: attempt to write a readonly database/);
    });
  });
});

describe('summaries', { concurrency: true }, () => {
  const NO_SEGMENTS = { get_meeting_segments: { value: [] } };

  test('downloading the model: progress, completion without a new request, an error', async () => {
    await withMeeting({ answers: NO_SEGMENTS }, async (s) => {
      await openItem(s, 1);
      await s.emit('model-load-error', 'stale');
      await click(s, '#btnGenerate');
      let v = await view(s);
      assert.deepEqual([v.detail.generate, v.detail.progress, v.error],
        [{ label: 'Generating…', disabled: true }, null, null]);
      assert.deepEqual(await lastInvocation(s), { command: 'generate_summary', args: { id: 2 } });

      await answer(s, 'generate_summary', { value: { status: 'downloading' } });
      v = await view(s);
      assert.deepEqual([v.detail.generate, v.detail.progress],
        [null, { width: '0%', text: 'Downloading model (~0.7 GB)…' }]);
      await click(s, '#btnGenerate');
      assert.equal(await count(s, 'generate_summary'), 1);

      const progress = [
        [{ downloaded: 280e6, label: 'summary model', percent: 37.46, total: 750e6 }, '37.5%', 'Downloading model… 37%'],
        [{ downloaded: 0, label: 'summary model', total: 0 }, '0%', 'Downloading model… 0%'],
        [{ percent: 'lots' }, '0%', 'Downloading model… 0%'],
        [{ percent: 100 }, '100%', 'Downloading model… 100%'],
      ];
      for (const [payload, width, text] of progress) {
        await s.emit('summary-model-download-progress', payload);
        assert.deepEqual((await view(s)).detail.progress, { width, text }, JSON.stringify(payload));
      }

      await s.emit('summary-model-download-complete');
      v = await view(s);
      assert.deepEqual([v.detail.generate, v.detail.progress], [{ label: 'Generate Summary', disabled: false }, null]);
      assert.equal(await count(s, 'generate_summary'), 1);

      // A download started elsewhere moves the hidden fill only.
      await s.emit('summary-model-download-progress', { percent: 12 });
      v = await view(s);
      assert.deepEqual([v.detail.progress, v.detail.hiddenProgress],
        [null, { width: '12%', text: 'Downloading model… 12%' }]);

      await click(s, '#btnGenerate');
      await answer(s, 'generate_summary', { value: { status: 'downloading' } });
      await s.emit('summary-model-download-error', 'HTTP 503 Service Unavailable for summary model');
      v = await view(s);
      assert.deepEqual([v.detail.generate, v.detail.progress, v.error], [
        { label: 'Generate Summary', disabled: false }, null,
        'Summary model download failed: HTTP 503 Service Unavailable for summary model',
      ]);
      assert.deepEqual(s.errors, []);
    });
  });

  test('each answer goes to the meeting it was asked for', async () => {
    await withMeeting({ answers: NO_SEGMENTS }, async (s) => {
      await setAnswer(s, 'list_meetings', null);  // the cache is all there is
      await openItem(s, 0);
      await click(s, '#btnGenerate');
      await click(s, '#btnBack');
      await openItem(s, 1);
      let v = await view(s);
      assert.deepEqual(v.detail.generate, { label: 'Generate Summary', disabled: false });

      await answer(s, 'generate_summary',
        { value: { action_items: '- Follow up', status: 'done', summary: 'A new summary.' } });
      v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.actions, v.detail.generate], [
        { text: 'No summary yet.', placeholder: true }, ['No action items yet.'],
        { label: 'Generate Summary', disabled: false },
      ]);

      await click(s, '#btnBack');
      await openItem(s, 0);
      v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.actions, v.detail.generate], [
        { text: 'A new summary.', placeholder: false }, ['- Follow up'],
        { label: 'Regenerate Summary', disabled: false },
      ]);

      // A failure is shown only while its meeting is open.
      await click(s, '#btnGenerate');
      await click(s, '#btnBack');
      await openItem(s, 1);
      await answer(s, 'generate_summary', { error: 'Summary model could not be loaded' });
      assert.equal((await view(s)).error, null);
      await click(s, '#btnGenerate');
      await answer(s, 'generate_summary', { error: 'Transcript is empty — nothing to summarize' });
      v = await view(s);
      assert.deepEqual([v.error, v.detail.generate],
        ['Transcript is empty — nothing to summarize', { label: 'Generate Summary', disabled: false }]);
    });
  });

  test('an empty generated summary reads "No summary generated." and is edited from there', async () => {
    await withMeeting({ answers: NO_SEGMENTS }, async (s) => {
      await openItem(s, 1);
      await click(s, '#btnGenerate');
      await answer(s, 'generate_summary', { value: { action_items: '- Do it', status: 'done', summary: '' } });
      let v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.actions, v.detail.generate], [
        { text: 'No summary generated.', placeholder: false }, ['- Do it'],
        { label: 'Generate Summary', disabled: false },
      ]);
      await click(s, '#btnEditSummary');
      v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.summaryEditor, v.detail.editSummary],
        [null, 'No summary generated.', 'Save']);
    });
  });
});

describe('editing the summary and the action items', { concurrency: true }, () => {
  const ANSWERS = { get_meeting_segments: { value: [] }, update_meeting_summary: { value: null } };
  const saves = async (s) =>
    (await invocations(s)).filter((i) => i.command === 'update_meeting_summary').map((i) => i.args);

  test('each save sends both texts, the other one from the cache', async () => {
    await withMeeting({ answers: ANSWERS }, async (s) => {
      await setAnswer(s, 'list_meetings', null);
      await openItem(s, 0);
      await click(s, '#btnEditSummary');
      let v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.summaryEditor, v.detail.editSummary],
        [null, 'Logo approved.', 'Save']);
      await typeInto(s, '#editSummaryBox', '  Ship on Friday.\n');
      await click(s, '#btnEditSummary');
      v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.summaryEditor, v.detail.editSummary],
        [{ text: 'Ship on Friday.', placeholder: false }, null, 'Edit']);

      await click(s, '#btnEditActions');
      v = await view(s);
      assert.deepEqual([v.detail.actions, v.detail.actionsEditor, v.detail.editActions],
        [null, '- Ship the logo\n- Tell marketing', 'Save']);
      await typeInto(s, '#editActionsBox', '\n- One\n   \n  - Two  \n');
      await click(s, '#btnEditActions');
      v = await view(s);
      assert.deepEqual([v.detail.actions, v.detail.actionsEditor, v.detail.editActions],
        [['- One', '  - Two'], null, 'Edit']);

      assert.deepEqual(await saves(s), [
        { id: 3, summary: 'Ship on Friday.', actionItems: '- Ship the logo\n\n- Tell marketing' },
        { id: 3, summary: 'Ship on Friday.', actionItems: '- One\n   \n  - Two' },
      ]);

      // Emptied texts show the placeholders, which the editors start without.
      await click(s, '#btnEditSummary');
      await typeInto(s, '#editSummaryBox', ' ');
      await click(s, '#btnEditSummary');
      await click(s, '#btnEditActions');
      await typeInto(s, '#editActionsBox', '');
      await click(s, '#btnEditActions');
      v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.actions],
        [{ text: 'No summary yet.', placeholder: true }, ['No action items yet.']]);
      assert.deepEqual((await saves(s)).slice(2), [
        { id: 3, summary: '', actionItems: '- One\n   \n  - Two' },
        { id: 3, summary: '', actionItems: '' },
      ]);
      await click(s, '#btnEditSummary');
      await click(s, '#btnEditActions');
      v = await view(s);
      assert.deepEqual([v.detail.summaryEditor, v.detail.actionsEditor], ['', '']);

      // Opening the meeting again ends both edits and shows the cache.
      await click(s, '#btnBack');
      await openItem(s, 0);
      v = await view(s);
      assert.deepEqual([v.detail.summary, v.detail.actions, v.detail.editSummary, v.detail.editActions],
        [{ text: 'No summary yet.', placeholder: true }, ['No action items yet.'], 'Edit', 'Edit']);
      assert.deepEqual([v.detail.summaryEditor, v.detail.actionsEditor], [null, null]);
    });
  });

  test('a failed save is logged; the page keeps the edit, the cache the stored text', async () => {
    await withMeeting({ answers: { ...ANSWERS, update_meeting_summary: { error: 'disk I/O error' } } }, async (s) => {
      await setAnswer(s, 'list_meetings', null);
      await openItem(s, 0);
      await click(s, '#btnEditSummary');
      await typeInto(s, '#editSummaryBox', 'Unsaved');
      await click(s, '#btnEditSummary');
      assert.deepEqual((await view(s)).detail.summary, { text: 'Unsaved', placeholder: false });
      assert.equal(s.errors.length, 1);
      assert.match(s.errors[0], /update_meeting_summary failed: disk I\/O error/);

      await click(s, '#btnBack');
      await openItem(s, 0);
      assert.deepEqual((await view(s)).detail.summary, { text: 'Logo approved.', placeholder: false });
    });
  });
});

describe('exports', () => {
  let s;
  before(async () => {
    s = await open({
      answers: {
        get_meeting_segments: { value: [] }, update_meeting_title: { value: null },
        update_meeting_summary: { value: null },
      },
    });
    await grantClipboard(s, pages.server);
  });
  after(() => s?.close());

  // Presses an export button and waits for its confirmation or its error.
  async function exportOf(button) {
    const alerts = s.alerts.length;
    await click(s, button);
    await until(async () => s.alerts.length > alerts || (await view(s)).error !== null);
    return { text: await readClipboard(s), alert: s.alerts.slice(alerts), error: (await view(s)).error };
  }

  const cases = [
    {
      item: 0,
      button: '#btnExportMd',
      text: '# Design review\n\n**Date:** Fri, 14 Mar 2025\n\nWe agreed on the new logo.\n',
      alert: 'Markdown copied to clipboard',
    },
    {
      item: 1,
      button: '#btnExportMd',
      text: '# Untitled Meeting\n\n**Date:** Thu, 13 Mar 2025\n\nstill going\n',
      alert: 'Markdown copied to clipboard',
    },
    { item: 0, button: '#btnExportTxt', text: 'We agreed on the new logo.', alert: 'Plain text copied to clipboard' },
    {
      item: 0,
      button: '#btnExportJson',
      text: `{
  "id": 3,
  "title": "Design review",
  "started_at": "2025-03-14T12:00:00+00:00",
  "ended_at": "2025-03-14T12:01:30+00:00",
  "transcript": "We agreed on the new logo.",
  "summary": "Logo approved.",
  "action_items": "- Ship the logo\\n\\n- Tell marketing"
}`,
      alert: 'JSON copied to clipboard',
    },
    {
      item: 1,
      button: '#btnExportJson',
      text: `{
  "id": 2,
  "title": "",
  "started_at": "2025-03-13T12:00:00.500+00:00",
  "ended_at": null,
  "transcript": "still going",
  "summary": null,
  "action_items": null
}`,
      alert: 'JSON copied to clipboard',
    },
  ];
  for (const c of cases) {
    test(`${c.button} of meeting ${MEETINGS[c.item].id}`, async () => {
      await s.reload();
      await openItem(s, c.item);
      assert.deepEqual(await exportOf(c.button), { text: c.text, alert: [`alert: ${c.alert}`], error: null });
    });
  }

  test('exports come from the cache: edits are in them, untouched texts stay as stored', async () => {
    await s.reload();
    await openItem(s, 1);
    await editTitle(s, 'Kick-off');
    await click(s, '#btnEditSummary');
    await typeInto(s, '#editSummaryBox', 'Started.');
    await click(s, '#btnEditSummary');
    assert.equal((await exportOf('#btnExportMd')).text, '# Kick-off\n\n**Date:** Thu, 13 Mar 2025\n\nstill going\n');
    const json = JSON.parse((await exportOf('#btnExportJson')).text);
    assert.deepEqual([json.title, json.summary, json.action_items], ['Kick-off', 'Started.', null]);
  });

  test('a refused clipboard shows the error and no confirmation', async () => {
    await s.reload();
    await openItem(s, 0);
    await writeClipboard(s, 'untouched');
    await refuseClipboard(s);
    assert.deepEqual(await exportOf('#btnExportJson'),
      { text: 'untouched', alert: [], error: 'Copy failed: NotAllowedError: Write permission denied.' });
  });

  test('without an open meeting nothing is copied', async () => {
    await s.reload();
    await openItem(s, 0);
    await click(s, '#btnBack');
    await writeClipboard(s, 'untouched');
    const alerts = s.alerts.length;
    for (const button of ['#btnExportMd', '#btnExportTxt', '#btnExportJson']) await click(s, button);
    await settle(s);
    assert.deepEqual([await readClipboard(s), s.alerts.length], ['untouched', alerts]);
    assert.deepEqual(s.errors, []);
  });
});

describe('deleting', { concurrency: true }, () => {
  const confirmShown = (s) => s.page.$eval('#confirmBar', (bar) => bar.classList.contains('visible'));

  test('asks first; a failure keeps the meeting open, a success returns to the list', async () => {
    await withMeeting({ answers: { get_meeting_segments: { value: [] } } }, async (s) => {
      await openItem(s, 0);
      await click(s, '#btnDelete');
      assert.equal((await view(s)).detail.confirm, true);
      await click(s, '#btnConfirmCancel');
      assert.equal((await view(s)).detail.confirm, false);
      assert.equal(await count(s, 'delete_meeting'), 0);

      await click(s, '#btnDelete');
      await click(s, '#btnConfirmDelete');
      assert.equal((await view(s)).detail.confirm, false);
      assert.deepEqual(await lastInvocation(s), { command: 'delete_meeting', args: { id: 3 } });
      await answer(s, 'delete_meeting', { error: 'database is locked' });
      let v = await view(s);
      assert.deepEqual([v.error, v.views, v.detail.title], ['database is locked', ['detailView'], 'Design review']);

      await click(s, '#btnDelete');
      await click(s, '#btnConfirmDelete');
      await answer(s, 'delete_meeting', { value: null });
      v = await view(s);
      assert.deepEqual(v.views, ['meetingList']);
      assert.equal(await count(s, 'list_meetings'), 2);
    });
  });

  // The bar's own Delete acts on whatever meeting is open by then.
  const leaving = [
    { name: 'Back', act: (s) => click(s, '#btnBack'), deletes: [] },
    {
      name: 'opening a meeting',
      act: async (s) => { await click(s, '#btnBack'); await openItem(s, 1); },
      deletes: [{ id: 2 }],
    },
    { name: 'starting a recording', act: startRecording, deletes: [] },
  ];
  for (const c of leaving) {
    test(`${c.name} hides the confirmation`, async () => {
      await withMeeting({ answers: { get_meeting_segments: { value: [] } } }, async (s) => {
        await openItem(s, 0);
        await click(s, '#btnDelete');
        await c.act(s);
        assert.equal(await confirmShown(s), false);
        await click(s, '#btnConfirmDelete');
        const deletes = (await invocations(s)).filter((i) => i.command === 'delete_meeting').map((i) => i.args);
        assert.deepEqual(deletes, c.deletes);
      });
    });
  }
});

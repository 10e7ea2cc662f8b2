// Driving the meeting page: opening it ready (or not), the commands it
// asked for, its clipboard and its modal alerts, and what it shows as
// plain data.

import { openPage } from './harness.mjs';

// Three stored meetings, newest first as the store lists them: one with a
// summary, one still running without a title, and one whose every stored
// text is hostile markup.
export const HOSTILE = {
  title: '<img src=x onerror="window.__pwned=1">',
  transcript: '<b>bold</b> & "quoted" <script>window.__pwned=2</script>',
  summary: '<img src=y onerror="window.__pwned=3">',
  action_items: '<i>call</i> <img src=z onerror="window.__pwned=4">',
  speaker: '<u>You</u>',
};

export const MEETINGS = [
  {
    id: 3,
    title: 'Design review',
    started_at: '2025-03-14T12:00:00+00:00',
    ended_at: '2025-03-14T12:01:30+00:00',
    transcript: 'We agreed on the new logo.',
    summary: 'Logo approved.',
    action_items: '- Ship the logo\n\n- Tell marketing',
  },
  {
    id: 2,
    title: '',
    started_at: '2025-03-13T12:00:00.500+00:00',
    ended_at: null,
    transcript: 'still going',
    summary: null,
    action_items: null,
  },
  {
    id: 1,
    title: HOSTILE.title,
    started_at: '2025-02-01T12:00:00+00:00',
    ended_at: '2025-02-01T12:00:29+00:00',
    transcript: HOSTILE.transcript,
    summary: HOSTILE.summary,
    action_items: HOSTILE.action_items,
  },
];

// Everything answered at once: the model is loaded, nothing records.
export const READY = {
  whisper_ready: { value: true },
  get_meeting_status: { value: false },
  list_meetings: { value: MEETINGS },
};

// The page at the window's default size; time stands still unless a test
// moves it. `alerts` collects the modal alerts, each accepted at once.
export async function openMeeting(browser, server, options = {}) {
  const s = await openPage(browser, server, '/meeting.html', {
    viewport: { width: 900, height: 700 },
    pausedClock: true,
    ...options,
    answers: { ...READY, ...options.answers },
  });
  s.alerts = [];
  s.page.on('dialog', (dialog) => {
    s.alerts.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.accept();
  });
  await settle(s);
  return s;
}

// Lets answered commands and what follows them run: their answers come
// back as resolved promises, whose follow-ups all run before the page
// takes its next task.
export const settle = (s) => s.page.evaluate(() => document.fonts.ready.then(() => null));

// Waits for what the page reaches through the browser (the clipboard)
// rather than through its own promises: `check` is asked until it holds.
export async function until(check) {
  const deadline = Date.now() + 5000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${check}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The page's commands with their arguments, without the analytics script's.
export const invocations = (s) =>
  s.harness(() => window.__harness.invocations.filter((i) => i.command !== 'get_settings'));
export const commands = async (s) => (await invocations(s)).map((i) => i.command);
export const count = async (s, command) => (await commands(s)).filter((c) => c === command).length;
export const answer = (s, command, outcome) =>
  s.harness(([c, o]) => window.__harness.answer(c, o), [command, outcome]);
export const setAnswer = (s, command, outcome) =>
  s.harness(([c, o]) => window.__harness.setAnswer(c, o), [command, outcome]);
// A click as the user's: nothing happens on a disabled button.
export const click = (s, selector) => s.page.$eval(selector, (el) => el.click());
export const tick = (s, ms) => s.page.clock.runFor(ms);

export async function grantClipboard(s, server) {
  await s.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
}
export const readClipboard = (s) => s.page.evaluate(() => navigator.clipboard.readText());
export const writeClipboard = (s, text) => s.page.evaluate((t) => navigator.clipboard.writeText(t), text);
// The page's clipboard refuses every write from now on.
export const refuseClipboard = (s) => s.page.evaluate(() => {
  navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
});

// Opens the nth item of the shown list (0: the newest).
export const openItem = (s, n) => s.page.$$eval('.meeting-item', (items, i) => items[i].click(), n);

// Types into the title the way a user does and leaves it.
export async function editTitle(s, text) {
  await s.page.$eval('#detailTitle', (el, t) => {
    el.focus();
    el.textContent = t;
    el.blur();
  }, text);
}

export async function typeInto(s, selector, text) {
  await s.page.$eval(selector, (el, t) => {
    el.value = t;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

// What the user sees, as plain data.
export function view(s) {
  return s.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const seen = (el) => el.checkVisibility();
    const blocks = (root) => Array.from(root.querySelectorAll('.speaker-block'), (b) => ({
      speaker: b.querySelector('.speaker-label').textContent,
      text: b.querySelector('.speaker-text').textContent,
    }));
    const cursor = document.querySelector('.live-cursor');
    const views = ['meetingList', 'liveView', 'detailView'].filter((id) => seen($(id)));
    return {
      views,
      pill: { text: $('statusText').textContent, pill: $('statusPill').className, dot: $('statusDot').className },
      record: { label: $('btnLabel').textContent, recording: $('btnRecord').classList.contains('recording'), disabled: $('btnRecord').disabled },
      duration: seen($('duration')) ? $('duration').textContent : null,
      error: seen($('errorBanner')) ? $('errorBanner').textContent : null,
      perm: seen($('permBanner')) ? $('permBannerText').textContent : null,
      copy: $('copyBtn').textContent,
      list: {
        items: Array.from(document.querySelectorAll('.meeting-item'), (item) => ({
          title: item.querySelector('.meeting-title').textContent,
          meta: Array.from(item.querySelectorAll('.meeting-meta span'), (span) => span.textContent),
          preview: item.querySelector('.meeting-preview').textContent,
        })),
        empty: document.querySelector('.empty-message')?.textContent ?? null,
      },
      live: {
        date: $('liveDate').textContent,
        blocks: blocks($('transcriptContent')),
        // Where the live cursor stands: 'end' of the empty transcript, or
        // after the text of the block with that index.
        cursorIn: !cursor ? null : cursor.parentElement.id === 'transcriptContent' ? 'end'
          : Array.from(document.querySelectorAll('#transcriptContent .speaker-block'))
            .indexOf(cursor.closest('.speaker-block')),
      },
      detail: {
        title: $('detailTitle').textContent,
        date: $('detailDate').textContent,
        generate: seen($('btnGenerate')) ? { label: $('btnGenerate').textContent, disabled: $('btnGenerate').disabled } : null,
        progress: seen($('summaryProgressWrap'))
          ? { width: $('summaryProgressFill').style.width, text: $('summaryProgressText').textContent } : null,
        hiddenProgress: { width: $('summaryProgressFill').style.width, text: $('summaryProgressText').textContent },
        confirm: seen($('confirmBar')),
        summary: seen($('detailSummary'))
          ? { text: $('detailSummary').textContent, placeholder: $('detailSummary').classList.contains('placeholder') } : null,
        summaryEditor: seen($('editSummaryBox')) ? $('editSummaryBox').value : null,
        editSummary: $('btnEditSummary').textContent,
        actions: seen($('detailActions')) ? Array.from($('detailActions').children, (li) => li.textContent) : null,
        actionsEditor: seen($('editActionsBox')) ? $('editActionsBox').value : null,
        editActions: $('btnEditActions').textContent,
        blocks: blocks($('detailTranscript')),
        transcript: $('detailTranscript').textContent,
      },
    };
  });
}

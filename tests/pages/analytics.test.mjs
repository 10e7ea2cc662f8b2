// The shared analytics script, loaded by the indicator page: the usage-sharing
// switch, the stored library and the one `window_opened` event.

import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { describe, test } from 'node:test';
import { TEST_ANALYTICS, openPage, startPageServer, usePageBrowser } from './harness.mjs';

const pages = usePageBrowser();

const LIBRARY = /\/assets\/posthog-[0-9.]+\.js$/;

// Events of an ingestion request, whichever encoding the library chose.
function eventsOf(request) {
  const url = new URL(request.url);
  if (!request.body || !/^\/(e|i\/v0\/e|batch)\/?$/.test(url.pathname)) return [];
  let body = request.body;
  if (body[0] === 0x1f && body[1] === 0x8b) body = zlib.gunzipSync(body);  // gzip, whatever the query says
  let text = body.toString('utf8');
  if (text.startsWith('data=')) text = Buffer.from(decodeURIComponent(text.slice(5)), 'base64').toString('utf8');
  const parsed = JSON.parse(text);
  const events = parsed.batch ?? (Array.isArray(parsed) ? parsed : [parsed]);
  return events.map((event) => ({ ...event, api_key: event.api_key ?? parsed.api_key }));
}

async function capturedEvents(s, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const events = s.external.flatMap(eventsOf);
    if (events.length > 0 || Date.now() > deadline) return events;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function withIndicator(options, check, pageServer = pages.server) {
  const s = await openPage(pages.browser, pageServer, '/indicator.html', options);
  try {
    await check(s);
  } finally {
    await s.close();
  }
}

// Each case has its own browser context: they run side by side.
describe('usage sharing off', { concurrency: true }, () => {
  const cases = [
    { name: 'analytics false', settings: { value: { analytics: false, other: 1 } } },
    { name: 'get_settings fails', settings: { error: 'settings unavailable' } },
  ];
  for (const c of cases) {
    test(`${c.name}: no library, no request leaves the page`, async () => {
      await withIndicator({ answers: { get_settings: c.settings } }, async (s) => {
        await s.page.waitForLoadState('networkidle');
        assert.deepEqual(await s.harness(() => window.__harness.invocations), [{ command: 'get_settings', args: {} }]);
        assert.ok(!s.requested.some((url) => LIBRARY.test(url)));
        assert.deepEqual(s.external, []);
        assert.equal(await s.page.evaluate(() => typeof window.posthog), 'undefined');
        assert.deepEqual(s.errors, []);
      });
    });
  }

  for (const setting of ['MIRL_ANALYTICS_KEY', 'MIRL_ANALYTICS_HOST']) {
    test(`a build without ${setting} loads nothing`, async () => {
      const unset = await startPageServer({ ...TEST_ANALYTICS, [setting]: '' });
      try {
        const options = { answers: { get_settings: { value: { analytics: true } } } };
        await withIndicator(options, async (s) => {
          await s.page.waitForLoadState('networkidle');
          assert.ok(!s.requested.some((url) => LIBRARY.test(url)));
          assert.deepEqual(s.external, []);
        }, unset);
      } finally {
        unset.close();
      }
    });
  }
});

describe('usage sharing on', { concurrency: true }, () => {
  const cases = [
    { name: 'no analytics key in the settings', settings: { language: 'auto' } },
    { name: 'analytics true', settings: { analytics: true } },
    { name: 'settings answer null', settings: null },
  ];
  for (const c of cases) {
    test(`${c.name}: the stored library sends window_opened`, async () => {
      await withIndicator({ answers: { get_settings: { value: c.settings } } }, async (s) => {
        const events = await capturedEvents(s);
        const opened = events.filter((e) => e.event === 'window_opened');
        assert.equal(opened.length, 1, JSON.stringify(events.map((e) => e.event)));
        assert.equal(opened[0].properties.window, 'indicator');
        assert.equal(opened[0].api_key ?? opened[0].properties.token, TEST_ANALYTICS.MIRL_ANALYTICS_KEY);
        assert.deepEqual(events.map((e) => e.event), ['window_opened']);

        // The library came from the page assets, once, after the page had
        // loaded; whatever else left the page went to the analytics host and
        // fetched no script.
        assert.deepEqual(s.requested.filter((url) => LIBRARY.test(url)).map((url) => new URL(url).origin), [
          pages.server.origin,
        ]);
        const [loaded, fetched] = await s.page.evaluate(() => [
          performance.getEntriesByType('navigation')[0].loadEventStart,
          performance.getEntriesByType('resource').find((r) => /posthog/.test(r.name)).startTime,
        ]);
        assert.ok(loaded > 0 && fetched >= loaded, `library fetched at ${fetched} ms, page loaded at ${loaded} ms`);
        for (const request of s.external) {
          assert.equal(new URL(request.url).origin, TEST_ANALYTICS.MIRL_ANALYTICS_HOST, request.url);
          assert.notEqual(request.type, 'script', request.url);
        }

        const config = await s.page.evaluate(() => {
          const { api_host, autocapture, capture_pageview, disable_session_recording, persistence } =
            window.posthog.config;
          return { api_host, autocapture, capture_pageview, disable_session_recording, persistence };
        });
        assert.deepEqual(config, {
          api_host: TEST_ANALYTICS.MIRL_ANALYTICS_HOST,
          autocapture: false,
          capture_pageview: false,
          disable_session_recording: true,
          persistence: 'localStorage',
        });
        assert.deepEqual(s.errors, []);
      });
    });
  }
});

// What a service could answer to switch on every feature of the library that
// loads code: surveys, site apps, exception capture, web vitals, dead clicks,
// heatmaps, console logs, session recording, product tours, conversations and
// the toolbar. It answers every request with it, the configuration and flag
// requests included.
const REMOTE_CODE_CONFIG = JSON.stringify({
  supportedCompression: ['gzip', 'gzip-js'],
  hasFeatureFlags: true,
  featureFlags: {},
  flags: {},
  surveys: true,
  siteApps: [{ id: '1', url: '/site_app/1/remote-code/' }],
  autocaptureExceptions: true,
  errorTracking: { autocaptureExceptions: true },
  capturePerformance: { web_vitals: true, network_timing: true },
  captureDeadClicks: true,
  heatmaps: true,
  logs: { captureConsoleLogs: true },
  sessionRecording: { endpoint: '/s/' },
  productTours: true,
  conversations: { enabled: true, widgetEnabled: true, token: 'remote' },
  toolbarParams: { token: 'remote' },
  toolbarVersion: 'toolbar',
  isAuthenticated: true,
});

// The library itself fetches nothing to run, so this holds without the pages'
// policy too (which would refuse such scripts anyway).
describe('a service that answers with remote code', { concurrency: true }, () => {
  for (const policy of [false, true]) {
    test(`${policy ? 'with' : 'without'} the page policy: no script is fetched, window_opened is sent`, async () => {
      const server = await startPageServer({ ...TEST_ANALYTICS }, { policy });
      try {
        const options = { answers: { get_settings: { value: { analytics: true } } }, externalAnswer: REMOTE_CODE_CONFIG };
        await withIndicator(options, async (s) => {
          const events = await capturedEvents(s);
          assert.deepEqual(events.map((e) => e.event), ['window_opened']);
          // Time for anything the answers switched on to load.
          await s.page.waitForLoadState('networkidle');
          await new Promise((resolve) => setTimeout(resolve, 2000));

          const fromElsewhere = s.requested.filter((url) => !url.startsWith(`${server.origin}/`));
          assert.deepEqual(fromElsewhere.filter((url) => new URL(url).pathname.endsWith('.js')), []);
          assert.deepEqual(s.external.filter((request) => request.type === 'script').map((r) => r.url), []);
          for (const request of s.external) {
            assert.equal(new URL(request.url).origin, TEST_ANALYTICS.MIRL_ANALYTICS_HOST, request.url);
          }
        }, server);
      } finally {
        server.close();
      }
    });
  }
});

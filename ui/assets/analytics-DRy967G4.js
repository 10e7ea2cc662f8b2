// Shared by every page: one `window_opened` usage event per page load, sent
// through the analytics service's browser library when the user allows usage
// sharing. The library is stored with the pages; nothing here is fetched from
// another host. Any failure leaves the page working without analytics.
//
// The build replaces the two placeholders with the program's analytics key
// and ingestion address; with either empty there is nothing to send to.

const PROJECT_KEY = '__MIRL_ANALYTICS_KEY__';
const API_HOST = '__MIRL_ANALYTICS_HOST__';
const LIBRARY = '/assets/posthog-1.455.2.js';

// The methods the service's published loader queues until the library is in.
const QUEUED_METHODS = [
  'capture', 'identify', 'alias', 'people.set', 'people.set_once', 'set_config', 'register',
  'register_once', 'unregister', 'opt_out_capturing', 'has_opted_out_capturing', 'opt_in_capturing',
  'reset', 'isFeatureEnabled', 'onFeatureFlags', 'getFeatureFlag', 'getFeatureFlagPayload',
  'reloadFeatureFlags', 'group', 'updateEarlyAccessFeatureEnrollment', 'getEarlyAccessFeatures',
  'getActiveMatchingSurveys', 'getSurveys', 'getNextSurveyStep', 'onSessionId',
];

// The pages run with the program's rights (they can call every command), so
// nothing the analytics service answers may bring code into them. The library
// would otherwise load scripts from the service (surveys, site apps, the
// toolbar, exception capture, web vitals, logs, conversations, product tours)
// whenever its remote configuration asks for them. The pages use none of
// this: the remote configuration and flags are never asked for, the library's
// script loader refuses every address, and each of those features is off here
// too, so that none of them depends on the service's answer.
const NOTHING_FROM_ELSEWHERE = {
  advanced_disable_flags: true,
  disable_external_dependency_loading: true,
  opt_in_site_apps: false,
  disable_surveys: true,
  disable_surveys_automatic_display: true,
  disable_product_tours: true,
  disable_conversations: true,
  disable_web_experiments: true,
  capture_exceptions: false,
  capture_performance: false,
  capture_heatmaps: false,
  capture_dead_clicks: false,
  capture_webmcp: false,
  advanced_disable_toolbar_metrics: true,
  logs: { captureConsoleLogs: false },
};

async function sharingAllowed() {
  try {
    const settings = await window.mirl.invoke('get_settings');
    return settings?.analytics !== false;
  } catch {
    return false;
  }
}

// The global `posthog` as the published loader makes it: an array that
// records calls, with `init` configurations in `_i`. The library replays both
// when it arrives.
function installQueue() {
  const queue = [];
  queue._i = [];
  queue.people = [];
  for (const name of QUEUED_METHODS) {
    const [first, second] = name.split('.');  // 'people.set' is queued on queue.people
    const owner = second ? queue[first] : queue;
    const method = second ?? first;
    owner[method] = (...args) => owner.push([method, ...args]);
  }
  queue.toString = (plain) => (plain ? 'posthog' : 'posthog (stub)');
  queue.people.toString = () => 'posthog.people (stub)';
  queue.init = (key, config, name) => queue._i.push([key, config, name]);
  queue.__SV = 1;
  window.posthog = queue;
  return queue;
}

function insertLibrary() {
  const script = document.createElement('script');
  script.type = 'text/javascript';
  script.crossOrigin = 'anonymous';
  script.async = true;
  script.src = LIBRARY;
  document.head.appendChild(script);
}

// Only once the page has loaded: the library is large, and a script
// inserted before the web view has reported the load, even from the load
// event, holds that report (and so the program's start and a window's first
// show) until it has been read and run. Calls made meanwhile queue.
function loadLibrary() {
  const later = () => setTimeout(insertLibrary, 0);
  if (document.readyState === 'complete') later();
  else window.addEventListener('load', later, { once: true });
}

// "/meeting.html" → "meeting".
function pageName() {
  return location.pathname.split('/').pop().replace(/\.html$/, '');
}

async function start() {
  if (!(await sharingAllowed())) return;
  if (PROJECT_KEY === '' || API_HOST === '') return;
  try {
    const posthog = installQueue();
    loadLibrary();
    const page = pageName();
    posthog.init(PROJECT_KEY, {
      api_host: API_HOST,
      autocapture: false,
      capture_pageview: false,
      disable_session_recording: true,
      persistence: 'localStorage',
      ...NOTHING_FROM_ELSEWHERE,
      loaded: (instance) => instance.capture('window_opened', { window: page }),
    });
  } catch {
    // Analytics is optional: the page works the same without it.
  }
}

start();

/*
 * Holds the two scripts on the page side of the call path, each returned as a view of a static
 * string. A call made through window.mirl.invoke gets a numbered id and travels as mirl:call to
 * the bridge, which either refuses it or posts the text after the id to the mirl channel. The
 * result comes back as mirl:answer under the same id, settling the pending promise. Calls made
 * before mirl:ready are queued and sent in their original order once it arrives. mirl:hello makes
 * the bridge announce itself again, so it does not matter which script starts first.
 */
#include "shell/script_api.h"

namespace mirl::shell {

namespace {

// Between the page API and the bridge, on the page's document:
//   "mirl:call"    page → bridge, detail "<id>:<JSON {command, args}>"
//   "mirl:answer"  bridge → page, detail "<id>:<JSON {ok, value|error}>"
//   "mirl:event"   bridge → page, detail "<JSON {event, payload}>"
//   "mirl:ready"   bridge → page: calls may be sent
//   "mirl:hello"   page → bridge: announce yourself (whichever script ran first)
// A refusal reaches the page as the plain error string of its call.
constexpr std::string_view kPageApi = R"JS((() => {
  'use strict';
  if (window.mirl) return;
  const listeners = new Map();
  const pending = new Map();  // call id → { resolve, reject }
  const unsent = [];          // calls made before the bridge was ready
  let bridgeReady = false;
  let nextId = 1;

  const errorText = (e) => (e instanceof Error ? e.message : String(e));

  function send(detail) {
    if (bridgeReady) {
      document.dispatchEvent(new CustomEvent('mirl:call', { detail }));
    } else {
      unsent.push(detail);
    }
  }

  document.addEventListener('mirl:ready', () => {
    bridgeReady = true;
    for (const detail of unsent.splice(0)) send(detail);
  });

  document.addEventListener('mirl:answer', (e) => {
    const text = String(e.detail);
    const colon = text.indexOf(':');
    const id = Number(text.slice(0, colon));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let reply;
    try {
      reply = JSON.parse(text.slice(colon + 1));
    } catch (error) {
      call.reject(errorText(error));
      return;
    }
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  });

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      let message;
      try {
        message = JSON.stringify({ command: String(command), args });
      } catch (error) {
        reject(errorText(error));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      send(`${id}:${message}`);
    });
  }

  function removeListener(event, handler) {
    const handlers = listeners.get(event);
    const at = handlers ? handlers.indexOf(handler) : -1;
    if (at >= 0) handlers.splice(at, 1);
  }

  // The handler is in place before the shell answers, so no event sent right
  // after the subscription is missed; a refused subscription takes it out again.
  async function listen(event, handler) {
    event = String(event);
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      removeListener(event, handler);
      throw e;
    }
    return () => removeListener(event, handler);
  }

  function dispatch(event, payload) {
    for (const handler of [...(listeners.get(event) || [])]) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  document.addEventListener('mirl:event', (e) => {
    let message;
    try {
      message = JSON.parse(String(e.detail));
    } catch {
      return;
    }
    dispatch(message.event, message.payload);
  });

  const api = {
    invoke,
    listen,
    window: Object.freeze({
      startDragging: () => invoke('plugin:window|start_dragging'),
      hide: () => invoke('plugin:window|hide'),
      setSize: (width, height) => invoke('plugin:window|set_size', { width, height }),
      setBreathingDot: (dot) => invoke('plugin:window|set_breathing_dot', { dot }),
    }),
    __dispatch: dispatch,
  };
  Object.defineProperty(window, 'mirl', { value: Object.freeze(api), enumerable: true });
  document.dispatchEvent(new CustomEvent('mirl:hello'));
})();
)JS";

// Runs in the private world, top frame only. The call text is passed on as it
// came: the shell reads it, this script never parses it.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.mirl;
  const onApplicationPage = () => location.protocol === 'mirl:' && location.host === 'localhost';
  const refusal = (text) => JSON.stringify({ ok: false, error: text });
  const answer = (id, envelope) =>
    document.dispatchEvent(new CustomEvent('mirl:answer', { detail: `${id}:${envelope}` }));

  document.addEventListener('mirl:call', (e) => {
    const text = String(e.detail);
    const colon = text.indexOf(':');
    const id = text.slice(0, colon);
    if (!/^[0-9]+$/.test(id)) return;
    if (!onApplicationPage()) {
      answer(id, refusal(`${location.origin} is not one of the application's pages`));
      return;
    }
    channel.postMessage(text.slice(colon + 1)).then(
      (envelope) => answer(id, String(envelope)),
      (error) => answer(id, refusal(error instanceof Error ? error.message : String(error))));
  });

  // The shell hands each event to this function, in this world.
  globalThis.__mirlEvent = (text) => {
    if (onApplicationPage()) document.dispatchEvent(new CustomEvent('mirl:event', { detail: String(text) }));
  };

  const announce = () => document.dispatchEvent(new CustomEvent('mirl:ready'));
  document.addEventListener('mirl:hello', announce);
  announce();
})();
)JS";

}  // namespace

// The page API defines window.mirl only once per document, as a frozen, non-writable and
// non-configurable property, so page scripts cannot replace invoke or listen. Call ids count up
// from 1. An answer with an unknown or already settled id is ignored, and an answer whose JSON
// fails to parse rejects with the parse error's text. Each handler gets {event, payload}; if one
// throws, the error is logged to the console and the remaining handlers still run.
std::string_view page_api_source() { return kPageApi; }

// The bridge drops any call whose text before the first colon is not all digits, so a malformed
// detail gets no answer at all. It checks location on every call and every event rather than once
// at start. The shell's reply text goes back unparsed as the answer envelope, while a rejected
// postMessage becomes an {ok: false} envelope carrying the error's message. It announces ready
// once immediately and again on each mirl:hello, so a page API that starts later still learns the
// bridge is there.
std::string_view bridge_source() { return kBridge; }

}  // namespace mirl::shell

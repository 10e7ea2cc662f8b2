#include "shell/script_api.h"

namespace mirl::shell {

namespace {

// A page call travels as the JSON text {"command", "args"} on the "mirl"
// channel; its answer comes back as the JSON text {"ok", "value"|"error"},
// so a refusal reaches the page as the plain error string. Events come in
// through __dispatch, called by the shell with the event's name and payload.
constexpr std::string_view kSource = R"JS((() => {
  'use strict';
  if (window.mirl) return;
  const channel = window.webkit.messageHandlers.mirl;
  const listeners = new Map();

  const errorText = (e) => (e instanceof Error ? e.message : String(e));

  async function invoke(command, args = {}) {
    let answer;
    try {
      answer = await channel.postMessage(JSON.stringify({ command: String(command), args }));
    } catch (e) {
      throw errorText(e);
    }
    const reply = JSON.parse(answer);
    if (reply.ok) return reply.value;
    throw reply.error;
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

  const api = {
    invoke,
    listen,
    window: Object.freeze({
      startDragging: () => invoke('plugin:window|start_dragging'),
      hide: () => invoke('plugin:window|hide'),
      setSize: (width, height) => invoke('plugin:window|set_size', { width, height }),
    }),
    __dispatch: dispatch,
  };
  Object.defineProperty(window, 'mirl', { value: Object.freeze(api), enumerable: true });
})();
)JS";

}  // namespace

std::string_view script_api_source() { return kSource; }

}  // namespace mirl::shell

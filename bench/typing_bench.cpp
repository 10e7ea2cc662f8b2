// Typing speed: a 500-character Unicode text typed through XTest into a GTK
// text window of another process, on a private X server with a window manager.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/typing.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace {

// 500 characters: mostly Latin with accents, some Cyrillic, CJK, dashes and emoji.
std::string unicode_text() {
  const std::string piece =
      "Grüße aus Köln — café, naïve façade; Привет, мир! 你好世界 🎙️ déjà vu, São Paulo, Ærøskøbing. ";
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 500; i = (i + 1) % piece.size()) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if ((c & 0xC0) != 0x80) {
      ++chars;
      if (chars > 500) break;
    }
    out += piece[i];
  }
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  return out;
}

void BM_TypeUnicodeText(benchmark::State& state) {
  mirl::test::Rig rig({"x", "wm"});
  const auto out = rig.dir() / "typed.txt";
  mirl::test::ChildProcess probe({MIRL_PROBE_WINDOW, out.string()}, mirl::test::ChildProcess::Streams::kStdoutCaptured);
  if (probe.read_line(std::chrono::seconds(20)) != "READY") {
    state.SkipWithError("the probe window did not get the focus");
    return;
  }
  const std::string text = unicode_text();
  std::size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  for (auto _ : state) {
    if (auto typed = mirl::platform::type_text_sync(text); !typed) {
      state.SkipWithError(typed.error().c_str());
      return;
    }
  }
  state.counters["chars_per_second"] =
      benchmark::Counter(static_cast<double>(chars * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TypeUnicodeText)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

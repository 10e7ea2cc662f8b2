/*
 * Builds the fixture speech model on first call by writing it to a temporary folder, loading the
 * ggml backends and loading it; every later call shares that context.
 */
#include "support/tiny_models.h"

#include "dictation/ggml_runtime.h"
#include "fixtures/fixtures.h"
#include "support/test_support.h"

namespace mirl::test {

std::shared_ptr<whisper::Context> tiny_whisper_context() {
  // A function-local static is initialised once, so the folder and its file are removed right
  // after the context is built from them.
  static std::shared_ptr<whisper::Context> context = [] {
    const TempDir dir;
    fixtures::write_whisper_model(dir / "model.bin");
    load_ggml_backends();
    return std::make_shared<whisper::Context>(
        whisper_init_from_file_with_params_no_state((dir / "model.bin").c_str(), whisper_context_default_params()));
  }();
  return context;
}

}  // namespace mirl::test

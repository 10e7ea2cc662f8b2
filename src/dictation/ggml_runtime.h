// ggml is built with its CPU backends as loadable modules; they must be loaded
// before any model, or whisper.cpp and llama.cpp abort.
#pragma once

namespace mirl {

// Loads ggml's backends from the build-time backend folder, once per process.
void load_ggml_backends();

}  // namespace mirl

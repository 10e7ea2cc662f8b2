// The tiny fixture speech model, written and loaded once per test process.
#pragma once

#include <memory>

#include "dictation/whisper.h"

namespace mirl::test {

std::shared_ptr<whisper::Context> tiny_whisper_context();

}  // namespace mirl::test

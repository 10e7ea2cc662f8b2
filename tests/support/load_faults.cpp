// Preloaded into the real program (LD_PRELOAD) by the model-load tests, to
// make a model load fail the way a machine does, not the way a file does.
// MIRL_TEST_LOAD_FAULT chooses:
//   state         whisper_init_state gives no state (as with too little memory)
//   kill-speech   the process is killed inside the speech model's load
//   kill-summary  the process is killed inside the summary model's load
//   kill-summary-context  ... when its first context is made
//   unreadable    opening the speech model fails with EACCES
//   eio-summary   positioned reads of the summary model fail with EIO (a disk
//                 that cannot read a sector)
// Anything else, or nothing, changes nothing. Only C library calls: the
// library is preloaded into every child process of the program too.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include <llama.h>
#include <whisper.h>

namespace {

bool fault_is(const char* name) {
  const char* fault = getenv("MIRL_TEST_LOAD_FAULT");
  return fault != nullptr && strcmp(fault, name) == 0;
}

bool refused(const char* path) {
  static const char kModel[] = "/ggml-large-v3-turbo.bin";
  if (path == nullptr || !fault_is("unreadable")) return false;
  const size_t length = strlen(path);
  return length >= sizeof kModel - 1 && strcmp(path + length - (sizeof kModel - 1), kModel) == 0;
}

// Whether `fd` is open on the summary model.
bool is_summary_model(int fd) {
  static const char kModel[] = "/Llama-3.2-1B-Instruct-Q4_K_M.gguf";
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < static_cast<ssize_t>(sizeof kModel - 1)) return false;
  target[length] = '\0';
  return strcmp(target + length - (sizeof kModel - 1), kModel) == 0;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

// The open's mode, present only when it creates a file.
#define MIRL_MODE_ARGUMENT(flags, mode)                   \
  va_list mode##_args;                                    \
  va_start(mode##_args, flags);                           \
  const mode_t mode = mode_argument(flags, mode##_args); \
  va_end(mode##_args)

// The C library's own `name`, unless `path` is the model a fault refuses.
template <typename Function, typename... Args, typename Result = std::invoke_result_t<Function, Args...>>
Result unless_refused(const char* name, const char* path, std::type_identity_t<Result> refused_result, Args... args) {
  if (refused(path)) {
    errno = EACCES;
    return refused_result;
  }
  return next<Function>(name)(args...);
}

}  // namespace

extern "C" {

whisper_state* whisper_init_state(whisper_context* ctx) {
  if (fault_is("state")) return nullptr;
  return next<whisper_state* (*)(whisper_context*)>("whisper_init_state")(ctx);
}

whisper_context* whisper_init_from_file_with_params_no_state(const char* path, whisper_context_params params) {
  if (fault_is("kill-speech")) raise(SIGKILL);
  using Load = whisper_context* (*)(const char*, whisper_context_params);
  return next<Load>("whisper_init_from_file_with_params_no_state")(path, params);
}

llama_model* llama_model_load_from_file(const char* path, llama_model_params params) {
  if (fault_is("kill-summary")) raise(SIGKILL);
  using Load = llama_model* (*)(const char*, llama_model_params);
  return next<Load>("llama_model_load_from_file")(path, params);
}

llama_context* llama_init_from_model(llama_model* model, llama_context_params params) {
  if (fault_is("kill-summary-context")) raise(SIGKILL);
  using Init = llama_context* (*)(llama_model*, llama_context_params);
  return next<Init>("llama_init_from_model")(model, params);
}

ssize_t pread(int fd, void* out, size_t count, off_t offset) {
  if (fault_is("eio-summary") && is_summary_model(fd)) {
    errno = EIO;
    return -1;
  }
  return next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, out, count, offset);
}

ssize_t pread64(int fd, void* out, size_t count, off64_t offset) {
  if (fault_is("eio-summary") && is_summary_model(fd)) {
    errno = EIO;
    return -1;
  }
  return next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, out, count, offset);
}

FILE* fopen(const char* path, const char* mode) {
  return unless_refused<FILE* (*)(const char*, const char*)>("fopen", path, nullptr, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  return unless_refused<FILE* (*)(const char*, const char*)>("fopen64", path, nullptr, path, mode);
}

int open(const char* path, int flags, ...) {
  MIRL_MODE_ARGUMENT(flags, mode);
  return unless_refused<int (*)(const char*, int, ...)>("open", path, -1, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MIRL_MODE_ARGUMENT(flags, mode);
  return unless_refused<int (*)(const char*, int, ...)>("open64", path, -1, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MIRL_MODE_ARGUMENT(flags, mode);
  return unless_refused<int (*)(int, const char*, int, ...)>("openat", path, -1, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MIRL_MODE_ARGUMENT(flags, mode);
  return unless_refused<int (*)(int, const char*, int, ...)>("openat64", path, -1, dir, path, flags, mode);
}

}  // extern "C"

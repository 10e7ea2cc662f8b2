// A value that can only be reached while its mutex is held, in the manner of
// a guarded field: `auto guard = m.lock(); guard->field = ...;`.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <utility>

namespace mirl {

template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  // Builds the value in place, for values that cannot be moved.
  template <typename... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() { return Guard(std::unique_lock<std::mutex>(mutex_), value_); }

  // Takes the lock only when it is free right now.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace mirl

/*
 * Routes log records to this thread's capture, to the installed backend, or to stderr when there
 * is none. The backend lives in an atomic shared pointer, and its level and filter are mirrored in
 * separate atomics so that refused records are dropped cheaply. The capture is a thread-local
 * pointer, which the scoped classes set and put back.
 */
#include "lib/log/log.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace tavo::log {
namespace {

std::atomic<std::shared_ptr<const Backend>>& cell() {
  static auto* c = new std::atomic<std::shared_ptr<const Backend>>();  // outlives static teardown
  return *c;
}

// The backend's level test, readable without touching the shared cell.
std::atomic<bool> g_has{false};
std::atomic<std::uint8_t> g_max{0};
std::atomic<bool (*)(Level)> g_filter{nullptr};

bool backend_takes(Level level) {
  if (static_cast<std::uint8_t>(level) > g_max.load(std::memory_order_relaxed)) return false;
  auto f = g_filter.load(std::memory_order_relaxed);
  return !f || f(level);
}

thread_local const CaptureFn* t_capture = nullptr;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_backend(std::shared_ptr<const Backend> b) {
  // A null backend resets the mirrors to 0, null and false, which brings back the stderr default.
  g_max.store(b ? static_cast<std::uint8_t>(b->max) : 0);
  g_filter.store(b ? b->filter : nullptr);
  g_has.store(b != nullptr);
  cell().store(std::move(b));
}

std::shared_ptr<const Backend> backend() { return cell().load(); }

bool enabled(Level level) {
  if (level == Level::Off) return false;
  if (t_capture && *t_capture) return true;
  if (!g_has.load(std::memory_order_relaxed)) return level <= Level::Warn;
  return backend_takes(level);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off) return;
  // The capture comes before the backend's level test, so it also gets records that the backend
  // refuses.
  if (t_capture && *t_capture) (*t_capture)(level, target, message);
  if (g_has.load(std::memory_order_relaxed) && !backend_takes(level)) return;
  // This copy shares ownership, so the backend stays alive through the call even if another thread
  // replaces it meanwhile.
  auto b = cell().load();
  if (!b) {
    if (level <= Level::Warn) {
      const auto name = level_name(level);
      // The views need not end in a null byte, so each is printed with an explicit length.
      std::fprintf(stderr, "%.*s [%.*s] %.*s\n", static_cast<int>(name.size()), name.data(),
                   static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
                   message.data());
    }
    return;
  }
  if (b->write) b->write(level, target, message);
}

// The thread's pointer leads into this object, so captures must end on the thread that made them
// and in reverse order. An inner one hides the outer one until it is destroyed.
ScopedCapture::ScopedCapture(CaptureFn capture) : capture_(std::move(capture)), previous_(t_capture) {
  t_capture = &capture_;
}

ScopedCapture::~ScopedCapture() { t_capture = previous_; }

const CaptureFn* current_capture() { return t_capture; }

// The previous backend is saved before the new one goes in. The filter stays null, so max alone
// decides which levels pass.
ScopedBackend::ScopedBackend(std::function<void(Level, std::string_view, std::string_view)> w, Level max)
    : previous_(backend()) {
  auto b = std::make_shared<Backend>();
  b->max = max;
  b->write = std::move(w);
  set_backend(std::move(b));
}

ScopedBackend::~ScopedBackend() { set_backend(previous_); }

}  // namespace tavo::log

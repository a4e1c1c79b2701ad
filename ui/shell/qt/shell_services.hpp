/*
 * Runs the shell's delayed callbacks from Qt's event loop, holding at most one pending callback
 * that is dropped after a timeout or cancel, and reads wall-clock milliseconds.
 */
#pragma once
// Qt adapters of the shell's injected time: a one-shot QTimer and the system clock.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

#include "ui/shell/analytics.hpp"
#include "ui/shell/shell_stores.hpp"

namespace tavo::ui {

class QtOneShotTimer final : public AnalyticsTimer, public StoreTimer {
 public:
  QtOneShotTimer() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The callback leaves the slot before it runs, so it may call start again without its new
      // callback being cleared here.
      auto f = std::move(fire_);
      fire_ = nullptr;
      if (f) f();
    });
  }
  void start(std::int64_t delayMs, std::function<void()> fire) override {
    fire_ = std::move(fire);
    timer_.start(static_cast<int>(std::clamp<std::int64_t>(delayMs, 0, 0x7FFFFFFF)));
  }
  void cancel() override {
    timer_.stop();
    fire_ = nullptr;
  }

 private:
  QTimer timer_;
  std::function<void()> fire_;
};

class SystemAnalyticsClock final : public AnalyticsClock {
 public:
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace tavo::ui

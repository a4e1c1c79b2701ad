/*
 * Chains a token's cancel callbacks, each started by the continuation of the one before, and holds
 * the last known stage text of a probe.
 */
#include "ui/home/view_states.hpp"

#include <stdexcept>

#include "ui/home/home_state.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

// ---- node-probe runner helpers ----

namespace {

// Runs a callback; an error it throws goes to the guarded zone and counts as finished.
void runGuarded(const CancelCallback& cb, std::function<void()> done) {
  // The flag is shared by all copies of the continuation, so a callback that calls it twice, or
  // calls it and then throws, still advances the chain once.
  auto finished = std::make_shared<bool>(false);
  auto once = [finished, done = std::move(done)] {
    if (!std::exchange(*finished, true)) done();
  };
  try {
    cb(once);
  } catch (const std::exception& e) {
    logError("[main] runZonedGuarded", e.what());
    once();
  } catch (...) {
    logError("[main] runZonedGuarded", "unknown error");
    once();
  }
}

}  // namespace

void ProbeCancelToken::onCancel(CancelCallback cb) {
  if (s_->cancelled) {
    runGuarded(cb, [] {});
    return;
  }
  s_->entries.push_back(std::move(cb));
}

void ProbeCancelToken::cancel(std::function<void()> done) {
  if (s_->cancelled) {
    done();
    return;
  }
  // Set before the first callback runs, so an onCancel call made inside a callback runs at once
  // instead of joining the list being drained.
  s_->cancelled = true;
  runNext(s_, std::move(done));
}

void ProbeCancelToken::runNext(std::shared_ptr<State> s, std::function<void()> done) {
  if (s->entries.empty()) {
    done();
    return;
  }
  CancelCallback cb = std::move(s->entries.front());
  s->entries.erase(s->entries.begin());
  runGuarded(cb, [s, done = std::move(done)]() mutable { runNext(s, std::move(done)); });
}

std::string ProbeStageHolder::readProbeStage() {
  if (reader_) {
    // A reader that answers nullopt leaves the last known stage in place.
    if (auto v = reader_()) stage_ = *v;
  }
  return stage_;
}

void ProbeStageHolder::finishStage(const std::string& text) {
  reader_ = nullptr;
  if (!text.empty()) stage_ = text;
}

}  // namespace tavo::ui::home

#pragma once
// The two small objects with which the node-probe runner follows a running probe (the views
// keep their own initial state in QML).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/home/focus.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::home {

// ---- node-probe runner helpers ----

// A cancel callback gets a continuation to call when its work is done.
using CancelCallback = std::function<void(std::function<void()> done)>;

class ProbeCancelToken {
 public:
  bool cancelled() const { return s_->cancelled; }
  // On a cancelled token the callback runs at once, before this returns; otherwise it runs
  // when the token is cancelled. An error it throws is logged, never passed to the caller.
  void onCancel(CancelCallback cb);
  // Marks the token cancelled once and runs the registered callbacks in registration order,
  // each after the previous one finished; done runs after the last.
  void cancel(std::function<void()> done = [] {});

 private:
  // Shared with callbacks still running, so a token dropped meanwhile stays sound.
  struct State {
    bool cancelled = false;
    std::vector<CancelCallback> entries;
  };
  static void runNext(std::shared_ptr<State> s, std::function<void()> done);
  std::shared_ptr<State> s_ = std::make_shared<State>();
};
// The probe runner's cancel operation.
inline void cancelProbeToken(ProbeCancelToken& t, std::function<void()> done = [] {}) {
  t.cancel(std::move(done));
}

class ProbeStageHolder {
 public:
  ProbeStageHolder() = default;
  void setStageReader(std::function<std::optional<std::string>()> r) { reader_ = std::move(r); }
  bool hasReader() const { return static_cast<bool>(reader_); }
  // Reads the live stage through the reader when there is one.
  std::string readProbeStage();
  // The probe's report arrived: stop reading; a non-empty text replaces the stage.
  void finishStage(const std::string& text);
  const std::string& stage() const { return stage_; }

 private:
  std::string stage_ = "start";
  std::function<std::optional<std::string>()> reader_;
};

}  // namespace tavo::ui::home

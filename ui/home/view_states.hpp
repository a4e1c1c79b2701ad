#pragma once
// What each view state of the home, region, per-application, television, account, settings
// and diagnostics screens holds when it is created, as data the QML views read; and the two
// small objects with which the node-probe runner follows a running probe.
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

enum class FieldKind {
  flag,                  // boolean
  number,                // integer or floating value
  text,                  // text value
  enumValue,             // "Type.value"
  time,                  // wall-clock milliseconds since the epoch ("now" at creation, or fixed)
  duration,              // milliseconds
  offset,                // (dx, dy)
  focusNode,             // a new focus node
  textController,        // a new editable-text controller holding the empty text
  scrollController,      // a new scroll controller at offset 0
  handle,                // a new handle to one child view
  notifier,              // a new observable value
  tapRecognizer,         // a new tap recognizer without a handler
  animatedVectorHandle,  // a handle of AnimatedVectorView, not attached
  emptyMap,
  emptyList,
  emptySet,
  object,                // an auxiliary object named by role
  connectStatusSwitch,   // SwitcherStatus taken from the input's ConnectStatus on first read
  dataCollectionLink,    // the current text of the data-collection link, copied at creation
};
const char* fieldKindName(FieldKind k);

struct FieldInit {
  std::string name;  // "flag1".. for counted fields whose meaning the screen gives
  FieldKind kind = FieldKind::flag;
  nlohmann::json value;  // initial value where the kind has one
  // Focus-node traits.
  std::string label;
  bool canRequestFocus = true;
  bool skipTraversal = false;
};

struct ViewStateSpec {
  std::string view;    // the view's name
  std::string screen;  // where it is shown
  std::vector<FieldInit> fields;  // empty: holds nothing at creation
};

// The table of initial states, in table order.
const std::vector<ViewStateSpec>& initialViewStates();
const ViewStateSpec* findViewState(const std::string& view);

// What creation may read: the clock, the input's connection status (power switch) and the
// data-collection link text (data-collection toggle). Creation reads no store otherwise.
struct ViewStateContext {
  std::int64_t nowMs = 0;
  ConnectStatus inputStatus = ConnectStatus::disconnected;
  std::string dataCollectionLink;
};

// One created state: every field with its value; handles and focus nodes are new each time.
struct ViewState {
  std::string view;
  nlohmann::ordered_json values;                 // field name -> value (JSON form)
  std::map<std::string, FocusNodePtr> focusNodes;  // field name -> node
};
// Throws std::out_of_range for an unknown view.
ViewState createViewState(const std::string& view, const ViewStateContext& ctx);

SwitcherStatus switcherStatusFor(ConnectStatus s);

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

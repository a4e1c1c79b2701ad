#pragma once
// The state behind the "Active Connections" page: one view per listing ("conn", "proxy"), a
// 1-second poll of the current view while automatic refresh is on, and the console output
// that comes back in chunks ("command.output") collected into one snapshot per command run.
// At most one console command is outstanding; requests made meanwhile collapse into one
// queued request, which runs after the next frame. A listing is complete 180 ms after its last
// chunk, or when a second header of the same view arrives; 2 s after sending, whatever arrived
// is parsed (or the time-out is reported). Everything runs on the UI loop.
//
// Output carries no command identity. After a time-out, the next command's output is taken
// only from its own listing's header on, so the rest of a late listing never lands in the next
// command's snapshot.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/diagnostics/connection_snapshot.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::diagnostics {

inline constexpr std::int64_t kConnectionsPollMs = 1000;
inline constexpr std::int64_t kConnectionsQuietMs = 180;
inline constexpr std::int64_t kConnectionsTimeoutMs = 2000;
inline constexpr const char* kParseFailedText = "Failed to parse connection data.";
inline constexpr const char* kTimedOutText = "Timed out while waiting for connection data.";

struct ConnectionViewState {
  std::string command;
  std::string filter;
  std::optional<ConnectionSnapshot> snapshot;
  std::optional<std::string> error;
  bool autoRefresh = true;
};

class ConnectionsViewerState {
 public:
  struct Deps {
    Ref<home::RuntimeScheduler> scheduler;
    // Sends "tunnel.command" {command}; done(none) on success, done(failure text) otherwise.
    Hook<void(const std::string&, std::function<void(std::optional<std::string>)>)> sendCommand;
    // Installs (or, with nullptr, removes) the command-output listener.
    Hook<void(std::function<void(const std::string&)>)> setOutputListener;
    Hook<void()> rebuild;
  };

  explicit ConnectionsViewerState(Deps deps);
  ~ConnectionsViewerState();
  ConnectionsViewerState(const ConnectionsViewerState&) = delete;
  ConnectionsViewerState& operator=(const ConnectionsViewerState&) = delete;

  // Opening installs the output listener and fetches the current view; closing stops the
  // timers and removes the listener. Both may be repeated.
  void open();
  void close();
  bool isOpen() const { return open_; }

  void pollConnectionsNow();
  void fetchConnections(ConnectionView v);
  void onConnectionsOutput(const std::string& text);
  void onConnectionsVisibilityChanged(bool fetchNow);
  void setAutoRefresh(bool value);
  void onTabSelected(int index);
  void setFilter(ConnectionView v, std::string text);

  int selectedTab() const { return selectedTab_; }
  ConnectionView currentView() const { return selectedTab_ == 0 ? ConnectionView::app : ConnectionView::proxy; }
  const ConnectionViewState& view(ConnectionView v) const { return views_[index(v)]; }
  const ConnectionViewState& current() const { return view(currentView()); }
  bool loading() const { return loading_; }
  std::optional<ConnectionView> inFlight() const { return inFlight_; }
  std::optional<ConnectionView> queued() const { return queued_; }
  // Busy for the current view: its command is outstanding.
  bool busy() const { return loading_ && inFlight_ == currentView(); }
  std::int64_t nowMs() const { return deps_.scheduler->wallMs(); }

 private:
  static int index(ConnectionView v) { return v == ConnectionView::app ? 0 : 1; }
  void finishConnectionsFetch();
  void onTimeout();
  void runQueuedConnectionsFetch();
  void rebuild();

  Deps deps_;
  std::array<ConnectionViewState, 2> views_;
  int selectedTab_ = 0;
  std::optional<ConnectionView> inFlight_;
  std::optional<ConnectionView> queued_;
  bool loading_ = false;
  bool open_ = false;
  std::uint64_t generation_ = 0;  // of the outstanding command
  bool resync_ = false;        // drop lines until the in-flight view's header (after a time-out)
  std::vector<std::string> outputBuffer_;
  home::RuntimeScheduler::TimerId pollTimer_ = 0;
  home::OneShotTimer quietTimer_;
  home::OneShotTimer timeoutTimer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavo::ui::diagnostics

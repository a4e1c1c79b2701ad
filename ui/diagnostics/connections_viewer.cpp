/*
 * Runs the fetch cycle of the two listings. A poll tick, a tab change or opening leads to
 * fetchConnections, output lines gather in outputBuffer_, and the cycle ends by a finished
 * listing, a time-out or a failed command. Each of these endings clears loading_ and inFlight_
 * together before it rebuilds the page and starts the queued request. Callbacks carry a weak
 * pointer to alive_ and test it before they touch the object.
 */
#include "ui/diagnostics/connections_viewer.hpp"

#include <utility>

namespace tavo::ui::diagnostics {

// Both timers are built from deps_.scheduler, so deps_ has to stay declared before them. The slots
// follow index(): 0 is app, 1 is proxy.
ConnectionsViewerState::ConnectionsViewerState(Deps deps)
    : deps_(std::move(deps)), quietTimer_(*deps_.scheduler), timeoutTimer_(*deps_.scheduler) {
  views_[0].command = consoleCommand(ConnectionView::app);
  views_[1].command = consoleCommand(ConnectionView::proxy);
}

ConnectionsViewerState::~ConnectionsViewerState() { close(); }

void ConnectionsViewerState::rebuild() {
  if (open_) deps_.rebuild();
}

// Both views start afresh, so nothing from an earlier session shows. open_ must be set before the
// visibility call at the end, which does nothing on a closed state.
void ConnectionsViewerState::open() {
  if (open_) return;
  open_ = true;
  selectedTab_ = 0;
  for (int i = 0; i < 2; ++i) {
    auto& v = views_[i];
    v.filter.clear();
    v.snapshot.reset();
    v.error.reset();
    v.autoRefresh = true;
  }
  std::weak_ptr<int> alive = alive_;
  deps_.setOutputListener([this, alive](const std::string& text) {
    if (alive.lock()) onConnectionsOutput(text);
  });
  onConnectionsVisibilityChanged(true);
}

// With open_ false first, late callbacks find the state closed. Snapshots and errors stay readable
// until the next open().
void ConnectionsViewerState::close() {
  if (!open_) return;
  open_ = false;
  if (pollTimer_) deps_.scheduler->cancelTimer(pollTimer_);
  pollTimer_ = 0;
  quietTimer_.cancel();
  timeoutTimer_.cancel();
  outputBuffer_.clear();
  loading_ = false;
  inFlight_.reset();
  queued_.reset();
  resync_ = false;
  deps_.setOutputListener(nullptr);
  for (auto& v : views_) v.filter.clear();
}

void ConnectionsViewerState::pollConnectionsNow() { fetchConnections(currentView()); }

// Restarts the poll period from now. With automatic refresh off no timer runs, and a fetch happens
// only when asked for and no snapshot exists yet.
void ConnectionsViewerState::onConnectionsVisibilityChanged(bool fetchNow) {
  if (!open_) return;
  const auto& v = current();
  if (pollTimer_) deps_.scheduler->cancelTimer(pollTimer_);
  pollTimer_ = 0;
  if (v.autoRefresh) {
    std::weak_ptr<int> alive = alive_;
    pollTimer_ = deps_.scheduler->startTimer(kConnectionsPollMs, true, [this, alive] {
      if (alive.lock() && open_) pollConnectionsNow();
    });
    if (fetchNow || !v.snapshot) fetchConnections(currentView());
  } else if (fetchNow && !v.snapshot) {
    fetchConnections(currentView());
  }
}

void ConnectionsViewerState::onTabSelected(int index) {
  if (index != 0 && index != 1) return;
  // Must come before the calls below, since currentView() is derived from it. A fetch of the other
  // tab carries on and the new one is queued.
  selectedTab_ = index;
  rebuild();
  onConnectionsVisibilityChanged(true);
}

void ConnectionsViewerState::setAutoRefresh(bool value) {
  auto& v = views_[index(currentView())];
  if (v.autoRefresh == value) return;
  v.autoRefresh = value;
  // The new value doubles as fetchNow: switching on fetches at once, switching off just stops the
  // timer.
  onConnectionsVisibilityChanged(value);
  rebuild();
}

void ConnectionsViewerState::setFilter(ConnectionView v, std::string text) {
  views_[index(v)].filter = std::move(text);
  rebuild();
}

void ConnectionsViewerState::fetchConnections(ConnectionView view) {
  if (!open_) return;
  if (loading_) {
    // The latest request replaces an earlier one: proxy, then app, asked during a fetch leaves app
    // queued.
    queued_ = view;
    return;
  }
  outputBuffer_.clear();
  loading_ = true;
  inFlight_ = view;
  rebuild();
  std::weak_ptr<int> alive = alive_;
  timeoutTimer_.start(kConnectionsTimeoutMs, [this, alive] {
    if (alive.lock()) onTimeout();
  });
  // Raised before sending, so a failure reported from within sendCommand already finds its own
  // number, and one from an earlier command no longer matches.
  const std::uint64_t generation = ++generation_;
  deps_.sendCommand(views_[index(view)].command, [this, alive, view, generation](std::optional<std::string> failure) {
    // Success is ignored here, because the listing's end is judged from the output.
    if (!alive.lock() || !open_ || !failure) return;
    // The failure ends this command only while it is still the outstanding one.
    if (!loading_ || generation != generation_) return;
    timeoutTimer_.cancel();
    quietTimer_.cancel();
    outputBuffer_.clear();
    loading_ = false;
    inFlight_.reset();
    views_[index(view)].error = *failure;
    rebuild();
    runQueuedConnectionsFetch();
  });
}

// Splits a chunk into lines and gathers them. For H a b H c, with H the header, the snapshot gets
// H a b; the second H ends it and c is dropped.
void ConnectionsViewerState::onConnectionsOutput(const std::string& text) {
  if (!open_ || !inFlight_) return;
  const auto lines = splitOutputLines(text);
  if (lines.empty()) return;
  const std::string prefix = headerPrefix(*inFlight_);
  bool took = false;
  for (const auto& line : lines) {
    if (!inFlight_) break;  // a finished listing: the rest of this output is dropped
    const bool header = line.rfind(prefix, 0) == 0;
    if (resync_) {
      if (!header) continue;
      resync_ = false;
    }
    if (header && !outputBuffer_.empty()) {
      bool seen = false;
      for (const auto& l : outputBuffer_)
        if (l.rfind(prefix, 0) == 0) seen = true;
      if (seen) {
        finishConnectionsFetch();
        continue;
      }
    }
    outputBuffer_.push_back(line);
    took = true;
  }
  // Only kept lines restart the quiet period, so skipped leftovers cannot delay the end of a
  // listing.
  if (!inFlight_ || !took) return;
  std::weak_ptr<int> alive = alive_;
  quietTimer_.start(kConnectionsQuietMs, [this, alive] {
    if (alive.lock()) finishConnectionsFetch();
  });
}

void ConnectionsViewerState::finishConnectionsFetch() {
  quietTimer_.cancel();
  timeoutTimer_.cancel();
  if (!inFlight_) {
    outputBuffer_.clear();
    loading_ = false;
    return;
  }
  // Copied before the reset below, so the result goes to the view that asked, whichever tab is
  // selected now.
  const ConnectionView view = *inFlight_;
  auto snap = parseConnectionSnapshot(outputBuffer_, view, nowMs());
  outputBuffer_.clear();
  loading_ = false;
  inFlight_.reset();
  if (!open_) return;
  auto& v = views_[index(view)];
  if (!snap) {
    // The previous snapshot stays, so the page keeps its old rows beside the error.
    v.error = kParseFailedText;
  } else {
    v.snapshot = std::move(*snap);
    v.error.reset();
  }
  rebuild();
  runQueuedConnectionsFetch();
}

void ConnectionsViewerState::onTimeout() {
  if (!open_ || !inFlight_) return;
  // Whatever comes after this moment belongs to a command that is over.
  resync_ = true;
  // A partial listing is parsed like a complete one; the time-out text appears only when no line
  // was kept.
  if (!outputBuffer_.empty()) return finishConnectionsFetch();
  const ConnectionView view = *inFlight_;
  quietTimer_.cancel();
  loading_ = false;
  inFlight_.reset();
  views_[index(view)].error = kTimedOutText;
  rebuild();
  runQueuedConnectionsFetch();
}

void ConnectionsViewerState::runQueuedConnectionsFetch() {
  auto next = std::exchange(queued_, std::nullopt);
  if (!next) return;
  std::weak_ptr<int> alive = alive_;
  // Waiting for the frame also keeps inFlight_ empty while onConnectionsOutput is still in its
  // loop, so leftover lines do not enter the next listing.
  deps_.scheduler->afterFrame([this, alive, view = *next] {
    if (alive.lock() && open_) fetchConnections(view);
  });
}

}  // namespace tavo::ui::diagnostics

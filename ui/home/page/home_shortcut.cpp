/*
 * Carries out the pending home action through the port. A new pending text leads, after the frame,
 * to handleHomeShortcut, which claims the running flag or lets a disconnect pass; run takes the
 * text and chains the port's asynchronous steps; finish clears the flag and starts whatever text
 * arrived meanwhile. The owner value handed along keeps a disconnect that overtook a run from
 * ending that run.
 */
#include "ui/home/page/home_shortcut.hpp"

#include <exception>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

namespace {
constexpr const char* kRetryNotice = "notice_failed_please_try_again";
}

void HomeShortcutRunner::onPendingChanged() {
  if (!port_.peekPending()) return;
  std::weak_ptr<bool> alive = alive_;
  port_.afterFrame([this, alive] {
    if (alive.lock()) handleHomeShortcut();
  });
}

void HomeShortcutRunner::handleHomeShortcut() {
  if (!port_.pageShown()) return;
  if (running_) {
    // Only a disconnect goes ahead of the running action; the others wait for its end.
    const auto next = port_.peekPending();
    // Peeking leaves any other text in place, so that finish can pick it up once the running
    // action ends.
    if (!next || *next != "disconnect") return;
    run(false);
    return;
  }
  running_ = true;
  run(true);
}

// Catches only what step throws before it returns. Work that step merely starts ends later, which
// is why later sends each continuation through guarded again.
bool HomeShortcutRunner::guarded(const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    logError("[HomePage] home shortcut failed", e.what());
    if (port_.pageShown()) port_.errorNotice(kRetryNotice);
    return false;
  }
}

void HomeShortcutRunner::finish(bool owner) {
  if (!owner) return;
  running_ = false;
  if (port_.pageShown() && port_.peekPending()) handleHomeShortcut();
}

void HomeShortcutRunner::run(bool owner) {
  const auto action = port_.takePending();
  if (!action) return finish(owner);
  const std::string a = *action;
  std::weak_ptr<bool> alive = alive_;
  // Continuations run only while the runner lives; each ends the run through finish.
  auto later = [this, alive, owner](std::function<void()> step) {
    return [this, alive, owner, step = std::move(step)] {
      if (!alive.lock()) return;
      if (!guarded(step)) finish(owner);
    };
  };

  if (a.rfind("app:", 0) == 0) {
    if (!port_.signedIn()) {
      port_.goLocation("/login");
      return finish(owner);
    }
    const std::string id = a.substr(4);
    const bool ok = guarded([&] {
      port_.awaitPreload(later([this, owner, id] {
        const auto f = port_.routingFeatures();
        // The page may have gone or the user signed out during the wait, so both are checked again
        // here.
        if (port_.pageShown() && port_.signedIn() && f.fast && f.apps && port_.hasApp(id)) port_.openAppRoutes(id);
        finish(owner);
      }));
    });
    // A throw inside the continuation is caught in later and does not reach this guarded, so this
    // finish covers a failure of awaitPreload itself.
    if (!ok) finish(owner);
    return;
  }
  if (a == "disconnect") {
    if (!guarded([&] { port_.disconnectFromHome(later([this, owner] { finish(owner); })); })) finish(owner);
    return;
  }
  const bool ok = guarded([&] {
    port_.refreshConnection(later([this, owner, a] {
      if (!port_.pageShown()) {
        if (owner) running_ = false;
        return;
      }
      if (a == "connect") {
        if (port_.connectStatus() == ConnectStatus::disconnected) port_.clickConnect();
        return finish(owner);
      }
      if (a == "safe" || a == "fast") {
        const VpnMode mode = a == "safe" ? VpnMode::global : VpnMode::advance;
        const auto f = port_.routingFeatures();
        if (!(mode == VpnMode::global ? f.safe : f.fast)) return finish(owner);
        if (!port_.signedIn()) {
          port_.goLocation("/login");
          return finish(owner);
        }
        if (port_.connectStatus() == ConnectStatus::connecting || port_.vpnMode() == mode) return finish(owner);
        // This callback does not pass through later, so it needs its own check that the runner
        // still lives before it touches port_ or finish.
        std::weak_ptr<bool> alive2 = alive_;
        port_.switchMode(mode, [this, alive2, owner] {
          if (!alive2.lock()) return;
          if (port_.pageShown()) port_.bumpRevision();
          finish(owner);
        });
        return;
      }
      logInfo("[HomePage] unknown home shortcut ignored");
      finish(owner);
    }));
  });
  if (!ok) finish(owner);
}

void showTipToast(UiEventBus& bus, const std::string& text) {
  UiNotice n;
  n.message = text;
  n.category = "tip";
  n.presentation = "toast";
  bus.postUiEvent(n);
}

}  // namespace tavo::ui::home

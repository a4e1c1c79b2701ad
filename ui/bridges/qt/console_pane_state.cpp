/*
 * Passes user commands and gateway output into one console pane and emits changed() so that QML
 * bindings read the text and wrap state again.
 */
#include "ui/bridges/qt/console_pane_state.hpp"

#include "ui/bridges/native_gateway.hpp"

namespace tavo::ui::bridges {

ConsolePaneState::ConsolePaneState(NativeGateway& gateway, QObject* parent)
    : QObject(parent), gateway_(gateway), pane_([this](const std::string& c, auto done) {
        // done gets the failure before the signal goes out, so listeners read the pane after it
        // took the result.
        gateway_.sendCommand(c, [this, done](std::optional<std::string> failure) {
          done(std::move(failure));
          emit changed();
        });
      }) {}

// Takes the relay out of the gateway, since its raw pointer must not outlive this object.
ConsolePaneState::~ConsolePaneState() { setActive(false); }

bool ConsolePaneState::submit(const QString& command) {
  const bool cleared = pane_.submit(command.toStdString());
  if (cleared) emit changed();
  return cleared;
}

void ConsolePaneState::toggleWrap() {
  pane_.toggleWrap();
  emit changed();
}

void ConsolePaneState::appendOutput(const QString& text) {
  pane_.append(text.toStdString());
  emit changed();
}

void ConsolePaneState::Relay::operator()(const std::string& out) const {
  pane->pane_.append(out);
  emit pane->changed();
}

void ConsolePaneState::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  pane_.reset();
  emit changed();
  if (active) {
    // A named functor, unlike a lambda, can be found again with target<Relay>() when the pane is
    // deactivated.
    gateway_.commandOutputCallback = Relay{this};
  } else if (const Relay* r = gateway_.commandOutputCallback.target<Relay>(); r && r->pane == this) {
    // Only its own listener: a page shown meanwhile may have installed one of its own.
    gateway_.commandOutputCallback = nullptr;
  }
}

}  // namespace tavo::ui::bridges

#pragma once
// The root's app dialogs for tests (`AppDialogs`): one open at a time, its lines ("dialog <title>",
// "dialog closed", "dialog idle") written to events. confirm() presses its confirm button
// (ignored while busy), cancel() its cancel button (ignored while busy).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/shell/app_dialog.hpp"

namespace tavo::ui::testing {

struct RecordingDialogs : AppDialogs {
  explicit RecordingDialogs(std::vector<std::string>& e) : events(e) {}
  std::vector<std::string>& events;
  struct Open {
    int id = 0;
    AppDialogRequest request;
    AppDialogConfirm onConfirm;
    std::function<void(bool)> closed;
    bool busy = false;
  };
  std::optional<Open> open;
  int nextId = 1;
  void showAppDialog(AppDialogRequest request, AppDialogConfirm onConfirm, std::function<void(bool)> closed) override {
    events.push_back("dialog " + request.title);
    open = Open{nextId++, std::move(request), std::move(onConfirm), std::move(closed)};
  }
  bool shows(int id) const { return open && open->id == id; }
  void end(bool byAction) {
    auto closed = std::move(open->closed);
    open.reset();
    events.push_back("dialog closed");
    if (closed) closed(byAction);
  }
  void confirm() {
    if (!open || open->busy) return;
    open->busy = true;
    const int id = open->id;
    AppDialogContext ctx{[this, id] { return shows(id); }, [this, id] {
                           if (shows(id)) end(true);
                         }};
    open->onConfirm(ctx, [this, id] {
      if (!shows(id)) return;
      open->busy = false;
      events.push_back("dialog idle");
    });
  }
  void cancel() {
    if (open && !open->busy) end(false);
  }
};

}  // namespace tavo::ui::testing

#pragma once
// A skeins shell for tests: records what the list actions ask of the app, in order.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/skeins/list_actions.hpp"

namespace tavo::ui::skeins::fakes {

struct RecordingShell : SkeinsShell {
  bool signedInUser = true, discovery = true;
  std::vector<std::string> events;
  std::vector<ActionNotice> notices;
  bool signedIn() const override { return signedInUser; }
  void showLoading() override { events.push_back("overlay on"); }
  void hideLoading() override { events.push_back("overlay off"); }
  void notice(const ActionNotice& n) override {
    notices.push_back(n);
    events.push_back("notice");
  }
  void goLogin() override { events.push_back("/login"); }
  void refreshTrayMenu() override { events.push_back("tray"); }
  void reloadCatalogue() override { events.push_back("reload catalogue"); }
  void refreshConnectStatus() override { events.push_back("refresh status"); }
  bool appDiscovery() const override { return discovery; }
};

// The root's app dialog for tests: one open at a time, its lines ("dialog <title>", "dialog
// closed", "dialog idle") written to events. confirm() presses its confirm button (ignored while
// busy), cancel() its cancel button (ignored while busy).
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

}  // namespace tavo::ui::skeins::fakes

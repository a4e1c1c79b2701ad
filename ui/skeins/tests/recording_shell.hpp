/*
 * Implements the skeins shell with no user interface behind it: requests become short strings in
 * one list, and the questions about sign-in and discovery are answered from plain fields that a
 * test can set.
 */
#pragma once
// A skeins shell for tests: records what the list actions ask of the app, in order.

#include <string>
#include <vector>

#include "ui/shell/tests/app_dialogs_fake.hpp"
#include "ui/skeins/list_actions.hpp"

namespace tavo::ui::skeins::fakes {

// Starts signed in with discovery on. Assigning `{}` restores these defaults and empties both
// lists.
struct RecordingShell : SkeinsShell {
  bool signedInUser = true, discovery = true;
  std::vector<std::string> events;
  std::vector<ActionNotice> notices;
  bool signedIn() const override { return signedInUser; }
  void showLoading() override { events.push_back("overlay on"); }
  void hideLoading() override { events.push_back("overlay off"); }
  void notice(const ActionNotice& n) override {
    // The notice is kept in full here, while the event list gets only its position; compare both
    // to check text and order.
    notices.push_back(n);
    events.push_back("notice");
  }
  void goLogin() override { events.push_back("/login"); }
  void refreshTrayMenu() override { events.push_back("tray"); }
  void reloadCatalogue() override { events.push_back("reload catalogue"); }
  void refreshConnectStatus() override { events.push_back("refresh status"); }
  bool appDiscovery() const override { return discovery; }
};

using RecordingDialogs = ui::testing::RecordingDialogs;

}  // namespace tavo::ui::skeins::fakes

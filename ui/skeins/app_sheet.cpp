/*
 * Builds what one application's sheet shows from the shell's snapshot, and carries out the removal
 * and the feedback started there. The view and text functions only read their arguments and return
 * values. The removal leaves the dialog and the request to runAppsActionInDialog and translates
 * the value the dialog closes with. The feedback is a chain of callbacks (overlay, optional log,
 * upload) that leads to one finish step, which takes the overlay down. The two functions at the
 * end work out the size of the routes sheet while it is dragged and its fate on release.
 */
#include "ui/skeins/app_sheet.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "ui/shell/logger.hpp"
#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::skeins {

AppSheetView appSheetView(const VpnSnapshot& s, const std::string& name) {
  AppSheetView v;
  v.name = name;
  // The first entry with the name decides. Without one allowDirect keeps its default, false, and
  // the route below is still worked out from the name alone.
  for (const auto& a : s.catalog.apps) {
    if (a.name != name) continue;
    v.allowDirect = a.flag57;
    break;
  }
  // There is no default case: a kind not listed would leave the route at none, so a new kind needs
  // its own case here.
  const AppRouteSummary sum = appRouteSummary(appRouteInputs(s, name));
  switch (sum.kind) {
    case AppRouteSummary::region:
      v.route = AppSheetView::Route::region;
      v.regionName = sum.regionName;
      break;
    case AppRouteSummary::autoNode:
    case AppRouteSummary::fastest:
      v.route = AppSheetView::Route::automatic;
      // Both automatic kinds show the same row; an unknown node becomes the empty string.
      v.autoNode = sum.node.value_or("");
      break;
    case AppRouteSummary::direct: v.route = AppSheetView::Route::direct; break;
    case AppRouteSummary::unassigned: v.route = AppSheetView::Route::none; break;
  }
  v.international = s.routing.effective.international;
  v.connected = s.connect.status == ConnectStatus::connected;
  return v;
}

AppRemovalTexts appRemovalTexts(bool block) {
  if (block) return {"home_app_block_title_location", "home_app_block_confirm_location", "home_app_delete_block_location"};
  return {"app_remove_title", "app_remove_description", "app_library_remove"};
}

void removeFromAppSheet(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, const std::string& app,
                        bool block, const ResponseAction& blockOrDelete, std::function<void(HomeAppRemovalResult)> done) {
  // Tested before the dialog is asked for, so the request is dropped unused and done is answered
  // before this function returns.
  if (!shell.signedIn()) {
    shell.goLogin();
    if (done) done(HomeAppRemovalResult::unauthorized);
    return;
  }
  runAppsActionInDialog(
      shell, dialogs, std::move(request), "remove app", blockOrDelete,
      [&shell, app, block] {
        // Runs before the dialog closes, because runAppsAction calls the success step ahead of the
        // close. The shell is held by reference and has to outlive the dialog, while the name is a
        // copy.
        if (block) shell.notice(keyNotice("home_app_blocked_location", kit::NoticeKind::info, {{"app", app}}));
        else shell.notice(keyNotice("home_app_deleted", kit::NoticeKind::success, {{"app", app}}));
        shell.refreshTrayMenu();
      },
      {},
      [done = std::move(done)](std::optional<bool> value) {
        // No value means the dialog went away without a finished removal, true a removal that
        // succeeded, false an expired sign-in.
        if (!done) return;
        done(!value ? HomeAppRemovalResult::failed
             : *value ? HomeAppRemovalResult::removed
                      : HomeAppRemovalResult::unauthorized);
      });
}

namespace {
// Looks up without inserting, as the map is const; a missing key and an empty stored value look
// the same to the caller.
std::string valueOf(const TextMap& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}
}  // namespace

// For "Maps" and "speed" with nothing stored for the app, the lines are "Skeins: Maps / speed",
// "Route: ready; auto node: -", "Issue: Slow speed" and the VPN status. A kind outside the three
// known ones is repeated as the issue.
std::string skeinsFeedbackText(const VpnSnapshot& s, const std::string& app, const std::string& kind) {
  std::string route = valueOf(s.view.appCodes, app);
  if (route.empty()) route = "ready";
  std::string node = valueOf(s.view.appAutoCodes, app);
  if (node.empty()) node = "-";
  const std::string issue = kind == "speed"     ? "Slow speed"
                            : kind == "support" ? "Node does not support this app"
                            : kind == "access"  ? "Unable to access the app"
                                                : kind;
  return "Skeins: " + app + " / " + kind + "\nRoute: " + route + "; auto node: " + node + "\nIssue: " + issue +
         "\nVPN: " + std::string(valueName(s.connect.status));
}

// Type 1 with an address returns that address; type 2, a missing type or an empty address gives
// none.
std::optional<std::string> feedbackEmail(std::optional<int> loginType, const std::string& accountEmail) {
  // Stored order: email (0), googleplay (1), apple (2).
  if (!loginType || (*loginType != 0 && *loginType != 1) || accountEmail.empty()) return std::nullopt;
  return accountEmail;
}

void uploadAppFeedback(const AppFeedbackDeps& d, const std::string& text, std::function<void(bool)> done) {
  // Holds copies of the hooks because the reply may come after uploadAppFeedback has returned. The
  // overlay is hidden before the mounted test, otherwise it would stay up when the view has gone.
  auto finish = [d, done](std::optional<ApiResponse> r) {
    d.hideOverlay();
    if (!d.mounted()) {
      if (done) done(false);
      return;
    }
    bool sent = false;
    if (!r) {
      d.notice(keyNotice("global_error", kit::NoticeKind::error));
    } else if (!r->code || *r->code != 0) {
      // A reply without a code is treated as a refusal too, logged as "none".
      logError("[Skeins] Failed to upload app feedback: (" + (r->code ? std::to_string(*r->code) : std::string("none")) +
               ")" + r->message);
      d.notice(textNotice(r->message, kit::NoticeKind::error));
    } else {
      // Reached only past the mounted test, so nothing is closed on behalf of a view that has
      // gone.
      d.closeTop();
      d.notice(keyNotice("report_feedback_received", kit::NoticeKind::success));
      sent = true;
    }
    if (done) done(sent);
  };
  auto send = [d, text, finish](std::vector<std::uint8_t> log) {
    try {
      d.upload(diagnostics::FeedbackUpload{text, d.email, "app", std::move(log)},
               [finish](std::optional<ApiResponse> r, std::string error) {
                 // Only a missing reply is logged here; a refusal is logged in finish with its
                 // code.
                 if (!r) logError("[Skeins] app feedback upload failed", error);
                 finish(std::move(r));
               });
    } catch (const std::exception& e) {
      logError("[Skeins] app feedback upload failed", e.what());
      finish(std::nullopt);
    }
  };
  d.showOverlay();
  if (!d.withLog) return send({});
  try {
    d.getNetworkLog([d, send, finish](std::optional<std::filesystem::path> file) {
      std::vector<std::uint8_t> bytes;
      // A missing log, or one that cannot be compressed, does not hold the feedback back: it is
      // sent with an empty log.
      if (!file) {
        logInfo("[Skeins] No log file found for app feedback");
        return send({});
      }
      const auto gz = d.compressLogFile(*file);
      if (!gz) {
        logError("[Skeins] Failed to compress log file for app feedback");
        return send({});
      }
      std::ifstream in(*gz, std::ios::binary);
      if (!in) {
        // The copy stays; the feedback counts as failed.
        logError("[Skeins] app feedback upload failed", "the compressed log could not be read");
        return finish(std::nullopt);
      }
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::error_code ec;
      std::filesystem::remove(*gz, ec);
      send(std::move(bytes));
    });
  } catch (const std::exception& e) {
    // A throw while the log is being fetched counts as a missing reply, so the overlay is hidden
    // and done hears false.
    logError("[Skeins] app feedback upload failed", e.what());
    finish(std::nullopt);
  }
}

// Dragging down shrinks the sheet: from 0.78, 160 points over 800 available take off 0.2 and give
// 0.58, while 400 points would give 0.28 and stop at 0.35. With no available height the drag
// counts as zero, which avoids the division.
double routesSheetDrag(double size, double dy, double available) {
  const double fraction = available > 0 ? dy / available : 0;
  return std::clamp(size - fraction, kRoutesSheetMin, kRoutesSheetMax);
}

// Both limits still keep the sheet: 0.55 at 700 stays, 0.58 at 900 closes. An upward fling has a
// negative velocity and passes that half of the test.
bool routesSheetKeeps(double size, double velocity) { return size >= kRoutesSheetKeep && velocity <= kRoutesSheetFling; }

}  // namespace tavo::ui::skeins

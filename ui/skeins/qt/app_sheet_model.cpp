/*
 * Drives the sheet of one application: opening it stores the name and builds a view from the
 * current VPN snapshot, and a snapshot change rebuilds that view while the sheet is shown. Removal
 * and feedback go through app dialogs, whose work may finish after the sheet has closed or moved
 * on to another application. Two guards cover that: a weak pointer to alive_ tells a callback
 * whether the model still exists, and the opening_ counter tells a removal whether the sheet is
 * still in the same opening.
 */
#include "ui/skeins/qt/app_sheet_model.hpp"

#include <QDateTime>

#include "ui/bridges/native_gateway.hpp"
#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/diagnostics/qt/diagnostics_types.hpp"
#include "ui/diagnostics/report.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/stores.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::skeins {

namespace {
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
}  // namespace

AppSheetModel::AppSheetModel(AppShell& shell, bridges::AppBridges& bridges, SkeinsShell& actions, AppDialogs& dialogs,
                             QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges), actions_(actions), dialogs_(dialogs) {
  // Every change of the settings, the connection or the routing features shows at once.
  subs_.push_back(shell_.container().read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) {
    // A closed sheet skips the work, since opened() rebuilds from the current snapshot anyway.
    if (shown_) rebuild();
  }));
}

// Subscriptions go first, while the members their callbacks use still exist.
AppSheetModel::~AppSheetModel() { subs_.clear(); }

QString AppSheetModel::choice() const {
  switch (view_.route) {
    case AppSheetView::Route::automatic: return QStringLiteral("auto");
    case AppSheetView::Route::direct: return QStringLiteral("direct");
    case AppSheetView::Route::region: return QStringLiteral("region");
    // No route ends in the null string below, which QML sees as "".
    case AppSheetView::Route::none: break;
  }
  return {};
}

void AppSheetModel::rebuild() {
  // The name is the only part of the old view handed to the new one; it is read before the
  // assignment replaces the whole struct.
  view_ = appSheetView(snapshotOf(shell_), view_.name);
  emit changed();
}

void AppSheetModel::opened(const QString& app) {
  shown_ = true;
  // Counting here and in closed() makes results from an earlier opening stale. With A opened as 1,
  // closed as 2 and B opened as 3, a removal asked for in A still carries 1 and leaves B's sheet
  // open.
  ++opening_;
  view_.name = app.toStdString();
  rebuild();
}

void AppSheetModel::closed() {
  if (!shown_) return;
  shown_ = false;
  ++opening_;
  emit changed();
}

void AppSheetModel::askRemove(bool block) {
  if (!shown_) return;
  const AppRemovalTexts t = appRemovalTexts(block);
  const std::vector<std::pair<std::string, std::string>> app{{"app", view_.name}};
  const auto& l = shell_.localisation();
  AppDialogRequest request;
  request.title = l.translate(t.titleKey, app);
  request.message = l.translate(t.bodyKey, app);
  request.confirmLabel = l.translate(t.confirmKey);
  request.destructive = true;
  const auto opening = opening_;
  std::weak_ptr<bool> alive = alive_;
  // The name is copied into the action, so confirming removes the application the dialog named
  // even if the sheet shows another by then.
  auto action = [this, alive, app = view_.name, block](std::function<void(ActionReply)> done) {
    if (alive.expired()) throw std::runtime_error("the app sheet is gone");
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    actions->blockOrDeleteApp(app, block, [done](ApiResponse r) { done(ActionReply::of(std::move(r))); });
  };
  removeFromAppSheet(actions_, dialogs_, std::move(request), view_.name, block, action,
                     [this, alive, opening](HomeAppRemovalResult r) {
                       if (!alive.expired()) closeIfCurrent(opening, r);
                     });
}

void AppSheetModel::askFeedback() {
  if (!shown_) return;
  if (!actions_.signedIn()) {
    actions_.goLogin();
    emit closeRequested();
    return;
  }
  emit feedbackKindRequested();
}

void AppSheetModel::feedbackKindChosen(const QString& qkind) {
  if (!shown_) return;
  const std::string kind = qkind.toStdString();
  const auto& l = shell_.localisation();
  const Translate tr = [&l](const std::string& k) { return l.translate(k); };
  const std::string route = appRouteLabel(tr, appRouteSummary(appRouteInputs(snapshotOf(shell_), view_.name)));
  const bool withLog = shell_.container().read(shell_.uiPrefsStoreProvider)->state().reportWithLogFile;
  const std::string titleKey = "home_app_feedback_" + kind;  // one of the three kinds' labels
  AppDialogRequest request;
  request.title = l.translate(titleKey);
  request.message = l.translate(withLog ? "home_app_feedback_confirm" : "home_app_feedback_confirm_nolog",
                                {{"app", view_.name}, {"route", route}});
  request.confirmLabel = l.translate("home_app_feedback_send");
  request.icon = "\U0001F5E8";  // a speech bubble
  // Composed before the dialog opens, so the report describes the snapshot at the time the kind
  // was chosen, not the one at confirm.
  const std::string text = skeinsFeedbackText(snapshotOf(shell_), view_.name, kind);
  std::weak_ptr<bool> alive = alive_;
  auto send = [this, alive, text](const AppDialogContext& dialog, std::function<void()> ended) {
    // ended runs on this path too, just as it does after an upload whatever its result.
    if (alive.expired()) return ended();
    AppFeedbackDeps d = shellFeedbackDeps(
        shell_, [this] { actions_.showLoading(); }, [this] { actions_.hideLoading(); }, dialog.mounted, dialog.close,
        [this, alive](const ActionNotice& n) {
          if (!alive.expired()) actions_.notice(n);
        });
    uploadAppFeedback(d, text, [ended](bool) { ended(); });
  };
  dialogs_.showAppDialog(std::move(request), std::move(send), {});
}

// The log choice and the e-mail are read from the stores at this call, so later preference changes
// do not reach the returned struct; the gateway and the log directory are looked up only when the
// upload asks for them. The shell is held by reference and must outlive the struct.
AppFeedbackDeps shellFeedbackDeps(AppShell& shell, std::function<void()> show, std::function<void()> hide,
                                  std::function<bool()> mounted, std::function<void()> closeTop,
                                  std::function<void(const ActionNotice&)> notice) {
  auto& c = shell.container();
  const auto& prefs = c.read(shell.uiPrefsStoreProvider)->state();
  AppFeedbackDeps d{
      .showOverlay = std::move(show),
      .hideOverlay = std::move(hide),
      .withLog = prefs.reportWithLogFile,
      .email = feedbackEmail(prefs.loginType, c.read(shell.authStoreProvider)->state().userEmail),
      .getNetworkLog =
          [&shell](std::function<void(std::optional<std::filesystem::path>)> done) {
            auto dir = diagnostics::privateLogDirectory();
            // Without a private log directory the answer is nullopt through done, so the caller is
            // not left waiting.
            if (!dir) return done(std::nullopt);
            diagnostics::getNetworkLog(shell.gateway(), *dir, diagnostics::fileWorkOn(&shell),
                                       std::move(done));
          },
      .compressLogFile = [](const std::filesystem::path& f) -> std::optional<std::filesystem::path> {
        auto dir = diagnostics::privateLogDirectory();
        if (!dir) return std::nullopt;
        return diagnostics::compressLogFile(f, *dir, QDateTime::currentMSecsSinceEpoch());
      },
      .upload =
          [](const diagnostics::FeedbackUpload& u,
             std::function<void(std::optional<ApiResponse>, std::string)> done) {
            diagnostics::uploadFeedback(apiClient(), u, std::move(done));
          },
      .mounted = std::move(mounted),
      .closeTop = std::move(closeTop),
      .notice = std::move(notice),
  };
  return d;
}

void AppSheetModel::closeIfCurrent(std::uint64_t opening, HomeAppRemovalResult r) {
  // Closes the sheet only for a removal that did not fail, and only in the opening that asked for
  // it.
  if (r == HomeAppRemovalResult::failed || !shown_ || opening != opening_) return;
  emit closeRequested();
}

}  // namespace tavo::ui::skeins

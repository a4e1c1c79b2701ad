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

AppSheetModel::AppSheetModel(AppShell& shell, bridges::AppBridges& bridges, SkeinsShell& actions, QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges), actions_(actions) {
  // Every change of the settings, the connection or the routing features shows at once.
  subs_.push_back(shell_.container().read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) {
    if (shown_) rebuild();
  }));
}

AppSheetModel::~AppSheetModel() { subs_.clear(); }

QString AppSheetModel::choice() const {
  switch (view_.route) {
    case AppSheetView::Route::automatic: return QStringLiteral("auto");
    case AppSheetView::Route::direct: return QStringLiteral("direct");
    case AppSheetView::Route::region: return QStringLiteral("region");
    case AppSheetView::Route::none: break;
  }
  return {};
}

void AppSheetModel::rebuild() {
  view_ = appSheetView(snapshotOf(shell_), view_.name);
  emit changed();
}

void AppSheetModel::opened(const QString& app) {
  shown_ = true;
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
  if (!actions_.signedIn()) {
    const auto opening = opening_;
    removeFromAppSheet(actions_, {}, view_.name, block, {},
                       [this, opening](HomeAppRemovalResult r) { closeIfCurrent(opening, r); });
    return;
  }
  const AppRemovalTexts t = appRemovalTexts(block);
  const std::vector<std::pair<std::string, std::string>> app{{"app", view_.name}};
  const auto& l = shell_.localisation();
  emit confirmRequested(block, QString::fromStdString(l.translate(t.titleKey, app)),
                        QString::fromStdString(l.translate(t.bodyKey, app)),
                        QString::fromStdString(l.translate(t.confirmKey)));
}

void AppSheetModel::confirmRemove(bool block) {
  if (!shown_) return;
  const auto opening = opening_;
  std::weak_ptr<bool> alive = alive_;
  auto mounted = [this, alive, opening] { return !alive.expired() && shown_ && opening_ == opening; };
  auto action = [this, app = view_.name, block](std::function<void(ActionReply)> done) {
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    actions->blockOrDeleteApp(app, block, [done](ApiResponse r) { done(ActionReply::of(std::move(r))); });
  };
  removeFromAppSheet(actions_, mounted, view_.name, block, action,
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
  emit feedbackConfirmRequested(
      qkind, QString::fromStdString(l.translate(titleKey)),
      QString::fromStdString(l.translate(withLog ? "home_app_feedback_confirm" : "home_app_feedback_confirm_nolog",
                                         {{"app", view_.name}, {"route", route}})),
      QString::fromStdString(l.translate("home_app_feedback_send")));
}

void AppSheetModel::sendFeedback(const QString& kind) {
  if (!shown_) return;
  std::weak_ptr<bool> alive = alive_;
  // The sheet has no route of its own to close.
  AppFeedbackDeps d = shellFeedbackDeps(
      shell_, [this] { actions_.showLoading(); }, [this] { actions_.hideLoading(); },
      [alive] { return !alive.expired(); }, [] {},
      [this, alive](const ActionNotice& n) {
        if (!alive.expired()) actions_.notice(n);
      });
  uploadAppFeedback(d, skeinsFeedbackText(snapshotOf(shell_), view_.name, kind.toStdString()));
}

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
  if (r == HomeAppRemovalResult::failed || !shown_ || opening != opening_) return;
  emit closeRequested();
}

}  // namespace tavo::ui::skeins

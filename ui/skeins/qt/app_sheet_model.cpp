#include "ui/skeins/qt/app_sheet_model.hpp"

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/vpn_stores.hpp"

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

void AppSheetModel::closeIfCurrent(std::uint64_t opening, HomeAppRemovalResult r) {
  if (r == HomeAppRemovalResult::failed || !shown_ || opening != opening_) return;
  emit closeRequested();
}

}  // namespace tavo::ui::skeins

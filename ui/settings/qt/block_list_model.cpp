/*
 * Connects the block list sheet to the application: it owns the sheet state while the sheet is
 * open and is itself the port given to that state. Calls from the interface go to state_ and do
 * nothing while it is null; the port methods fetch the list and unblock applications through the
 * bridges, and show loading and notices through the shell.
 */
#include "ui/settings/qt/block_list_model.hpp"

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::settings {

BlockListModel::BlockListModel(AppShell& shell, bridges::AppBridges* bridges, QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges) {}

// The flag behind alive_ turns false before the state is destroyed, so code checking it during
// that teardown already finds the model gone.
BlockListModel::~BlockListModel() {
  *alive_ = false;
  state_.reset();
}

QVariantList BlockListModel::entries() const {
  QVariantList out;
  if (!state_) return out;
  for (const auto& b : state_->items())
    out << QVariantMap{{"name", QString::fromStdString(b.name)}, {"added", static_cast<double>(b.addedAt)}};
  return out;
}

bool BlockListModel::discoveryOn() const {
  return shell_.container().read(vpnSnapshotStoreProvider)->state().view.appDiscovery;
}

void BlockListModel::open() {
  if (!shell_.container().read(shell_.authStoreProvider)->state().signedIn()) {
    shell_.go("/login");
    return;
  }
  // Opening again replaces the earlier state with a fresh one. changed() is emitted before load(),
  // so listeners can read the new, still unloaded state first.
  state_ = std::make_unique<BlockListSheetState>(static_cast<BlockListPort&>(*this));
  emit changed();
  state_->load();
}

void BlockListModel::close() {
  if (!state_) return;
  state_.reset();
  emit changed();
}

void BlockListModel::retry() {
  if (state_) state_->retry();
}

void BlockListModel::unblock(const QString& name) {
  if (state_) state_->unblockConfirmed(name.toStdString());
}

void BlockListModel::getBlockList(std::function<void(BlockListReply)> done) {
  auto* vpn = bridges_ ? bridges_->vpn() : nullptr;
  // A missing bridge is reported by throwing, in which case done is not called; unblockApp does
  // the same without its actions.
  if (!vpn) throw std::runtime_error("the VPN bridge is not running");
  // The reply handler captures the shell and not this, so converting the reply does not touch the
  // model; the shell must still exist when the reply arrives.
  AppShell* shell = &shell_;
  vpn->sendBlockList([shell, done = std::move(done)](bridges::VpnCommandResult r) {
    BlockListReply reply;
    for (const auto& item : r.items) reply.items.push_back({item.name, item.addedAt});
    reply.response = bridges::vpnOutcomeToResponse(
        r, "getBlockList", [shell](const std::string& k) { return shell->localisation().translate(k); });
    done(std::move(reply));
  });
}

void BlockListModel::unblockApp(const std::string& app, std::function<void(ApiResponse)> done) {
  auto* actions = bridges_ ? bridges_->actions() : nullptr;
  if (!actions) throw std::runtime_error("the VPN actions are not running");
  actions->unblockApp(app, std::move(done));
}

void BlockListModel::showLoading(bool on) { on ? shell_.showLoading() : shell_.removeLoading(); }

void BlockListModel::notice(const std::string& text, const std::string& kind) {
  emit shell_.toast(QString::fromStdString(text), QString::fromStdString(kind));
}

std::string BlockListModel::translate(const std::string& key, const std::string& app) {
  std::string t = shell_.localisation().translate(key);
  // The search resumes after the inserted name. An application itself named "{app}" would
  // otherwise be found and replaced again without end.
  for (auto at = t.find("{app}"); at != std::string::npos; at = t.find("{app}", at + app.size()))
    t.replace(at, 5, app);
  return t;
}

PageRoute BlockListModel::route() {
  // These callbacks capture this, so the route must not be used after the model is destroyed.
  return {[this] { return mounted(); }, [this] { close(); },
          [this](const std::string& location) { shell_.go(QString::fromStdString(location)); }};
}

}  // namespace tavo::ui::settings

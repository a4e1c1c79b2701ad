#pragma once
// The object "blockList": the block-list sheet that the settings' "Blocked apps" row opens for a
// signed-in user (signed out, the row goes to "/login"). QML shows the sheet while `shown`,
// asks the app's one confirmation sheet before `unblock`, and closes it with `close`.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

#include "ui/settings/block_list.hpp"

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}

namespace settings {

class BlockListModel : public QObject, private BlockListPort {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  // [{name, added}] with added in seconds since the Unix epoch.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  // Application discovery: the unblock question says more while it is off.
  Q_PROPERTY(bool discoveryOn READ discoveryOn NOTIFY changed)

 public:
  BlockListModel(AppShell& shell, bridges::AppBridges* bridges, QObject* parent = nullptr);
  ~BlockListModel() override;

  bool shown() const { return state_ != nullptr; }
  bool loading() const { return state_ && state_->loading(); }
  bool failed() const { return state_ && state_->failed(); }
  QVariantList entries() const;
  bool discoveryOn() const;

  // Opens the sheet and loads the list; signed out it goes to "/login" instead.
  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  Q_INVOKABLE void retry();
  // The user confirmed unblocking the application.
  Q_INVOKABLE void unblock(const QString& name);
  // The unblock question's key ("home_app_unblock_confirm_location", or the discovery text).
  Q_INVOKABLE QString questionKey() const { return QString::fromLatin1(unblockQuestionKey(discoveryOn())); }

 signals:
  void changed();

 private:
  // BlockListPort
  bool mounted() override { return state_ != nullptr; }
  void getBlockList(std::function<void(BlockListReply)> done) override;
  void unblockApp(const std::string& app, std::function<void(ApiResponse)> done) override;
  void showLoading(bool on) override;
  void notice(const std::string& text, const std::string& kind) override;
  std::string translate(const std::string& key, const std::string& app) override;
  PageRoute route() override;
  void updated() override { emit changed(); }

  AppShell& shell_;
  bridges::AppBridges* bridges_;
  std::unique_ptr<BlockListSheetState> state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace settings
}  // namespace tavo::ui

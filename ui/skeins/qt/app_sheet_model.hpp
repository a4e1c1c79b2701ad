#pragma once
// The "appSheet" object: the sheet of one application of the my-apps list, opened by a tap
// on its row of the home's apps list or its tile of the quick strip. It shows the route the
// application uses and removes it (or removes and blocks it) after the user confirmed; the
// route picks go through "regionSelector".
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "ui/shell/providers.hpp"
#include "ui/skeins/app_sheet.hpp"

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}  // namespace tavo::ui

namespace tavo::ui::skeins {

class AppSheetModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString app READ app NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  // "auto", "direct", "region" or "" for no route.
  Q_PROPERTY(QString choice READ choice NOTIFY changed)
  Q_PROPERTY(QString autoLocation READ autoLocation NOTIFY changed)
  Q_PROPERTY(QString regionName READ regionName NOTIFY changed)
  Q_PROPERTY(bool directAllowed READ directAllowed NOTIFY changed)
  Q_PROPERTY(bool international READ international NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)

 public:
  AppSheetModel(AppShell& shell, bridges::AppBridges& bridges, SkeinsShell& actions, AppDialogs& dialogs,
                QObject* parent = nullptr);
  ~AppSheetModel() override;

  QString app() const { return QString::fromStdString(view_.name); }
  bool shown() const { return shown_; }
  QString choice() const;
  QString autoLocation() const { return QString::fromStdString(view_.autoNode); }
  QString regionName() const { return QString::fromStdString(view_.regionName); }
  bool directAllowed() const { return view_.allowDirect; }
  bool international() const { return view_.international; }
  bool connected() const { return view_.connected; }

  // The sheet opened for an application, and closed (by the user or by closeRequested).
  Q_INVOKABLE void opened(const QString& app);
  Q_INVOKABLE void closed();
  // A remove row: without a signed-in user the sheet closes and "/login" follows; otherwise
  // the removal's app dialog opens. A removal that took (or an expired sign-in) closes the
  // sheet when it still shows the same application.
  Q_INVOKABLE void askRemove(bool block);
  // The feedback row: without a signed-in user the sheet closes and "/login" follows;
  // otherwise feedbackKindRequested asks for the kind.
  Q_INVOKABLE void askFeedback();
  // A kind was chosen: the app dialog that sends it opens; its confirm uploads the feedback,
  // and an upload that took closes it.
  Q_INVOKABLE void feedbackKindChosen(const QString& kind);
  // The routes sheet's grab area: the size after a drag, and whether a release keeps it open.
  Q_INVOKABLE double routesDrag(double size, double dy, double available) const {
    return routesSheetDrag(size, dy, available);
  }
  Q_INVOKABLE bool routesKeeps(double size, double velocity) const { return routesSheetKeeps(size, velocity); }

 signals:
  void changed();
  void closeRequested();
  void feedbackKindRequested();

 private:
  void rebuild();
  void closeIfCurrent(std::uint64_t opening, HomeAppRemovalResult r);

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  SkeinsShell& actions_;
  AppDialogs& dialogs_;
  AppSheetView view_;
  bool shown_ = false;
  std::uint64_t opening_ = 0;
  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The feedback upload's platform half on App's shell: the overlay through `show`/`hide`, the
// report preferences (log file, e-mail), the network log, its compression and the upload.
// The caller adds what belongs to its page: mounted, notice and closeTop.
AppFeedbackDeps shellFeedbackDeps(AppShell& shell, std::function<void()> show, std::function<void()> hide,
                                  std::function<bool()> mounted, std::function<void()> closeTop,
                                  std::function<void(const ActionNotice&)> notice);

}  // namespace tavo::ui::skeins

#pragma once
// The "tvApps" object: the TV layout's applications page, add page, manage panel and route
// panel over the VPN snapshot, the library's catalogue store and the bridges' VPN actions.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/shell/providers.hpp"
#include "ui/skeins/list_actions.hpp"
#include "ui/skeins/qt/app_library.hpp"
#include "ui/skeins/tv/tv_apps.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}  // namespace tavo::ui

namespace tavo::ui::skeins {

class TvAppsModel : public QObject, private ShellSkeinsHooks {
  Q_OBJECT
  // Applications page.
  Q_PROPERTY(QVariantList apps READ apps NOTIFY changed)
  Q_PROPERTY(bool discovery READ discovery NOTIFY changed)
  Q_PROPERTY(bool appsFeature READ appsFeature NOTIFY changed)
  // Add page.
  Q_PROPERTY(QString addQuery READ addQuery WRITE setAddQuery NOTIFY changed)
  Q_PROPERTY(QVariantList addResults READ addResults NOTIFY changed)
  Q_PROPERTY(QString addArea READ addArea NOTIFY changed)
  // Manage panel.
  Q_PROPERTY(bool manageOpen READ manageOpen NOTIFY changed)
  Q_PROPERTY(QString manageView READ manageView NOTIFY changed)
  Q_PROPERTY(bool manageBusy READ manageBusy NOTIFY changed)
  Q_PROPERTY(bool manageLoading READ manageLoading NOTIFY changed)
  Q_PROPERTY(bool manageFailed READ manageFailed NOTIFY changed)
  Q_PROPERTY(QStringList blockList READ blockList NOTIFY changed)
  // Route panel.
  Q_PROPERTY(QString routeApp READ routeApp NOTIFY changed)
  Q_PROPERTY(QString routeView READ routeView NOTIFY changed)
  Q_PROPERTY(QVariantList routeRows READ routeRows NOTIFY changed)
  Q_PROPERTY(int routeFocus READ routeFocus NOTIFY changed)
  Q_PROPERTY(QString routeIcon READ routeIcon NOTIFY changed)
  Q_PROPERTY(QString routeSubtitle READ routeSubtitle NOTIFY changed)
  Q_PROPERTY(QString routeFullLabel READ routeFullLabel NOTIFY changed)
  Q_PROPERTY(bool feedbackWithLog READ feedbackWithLog NOTIFY changed)
  // The application whose route panel opens again on the page the region page went back to.
  Q_PROPERTY(QString routeReopen READ routeReopen NOTIFY changed)

 public:
  TvAppsModel(AppShell& shell, bridges::AppBridges& bridges, AppLibraryModel& library, QObject* parent = nullptr);
  ~TvAppsModel() override;

  QVariantList apps() const;
  bool discovery() const;
  bool appsFeature() const;

  QString addQuery() const { return QString::fromStdString(addQuery_); }
  void setAddQuery(const QString& q);
  QVariantList addResults() const;
  QString addArea() const;

  bool manageOpen() const { return manage_.has_value(); }
  QString manageView() const;
  bool manageBusy() const { return manage_ && manage_->busy(); }
  bool manageLoading() const { return manage_ && manage_->loading(); }
  bool manageFailed() const { return manage_ && manage_->failed(); }
  QStringList blockList() const;

  QString routeApp() const { return QString::fromStdString(routeApp_); }
  QString routeView() const { return routeFeedback_ ? QStringLiteral("feedback") : QStringLiteral("routes"); }
  QVariantList routeRows() const;
  int routeFocus() const;
  QString routeIcon() const;
  QString routeSubtitle() const;
  QString routeFullLabel() const;
  bool feedbackWithLog() const;

  // Sends a signed-out user to "/login"; true when a user is signed in.
  Q_INVOKABLE bool requireSignIn();
  // The index of the tile to focus after the application at `position` left; -1 for the
  // library button.
  Q_INVOKABLE int focusAfterRemoval(int position) const;
  // The page's back link: "/home" (the router keeps no stack to close the page into).
  Q_INVOKABLE void leaveApps();
  // The library button: "/tv_apps/add" for a signed-in user.
  Q_INVOKABLE void openAddPage();

  // The add page shown: an empty visit, a catalogue load.
  Q_INVOKABLE void addPageShown();
  Q_INVOKABLE void addPageHidden();
  Q_INVOKABLE void addPageBack();
  Q_INVOKABLE void reloadCatalogueNow();
  // A card pressed: one add per application at a time.
  Q_INVOKABLE void add(const QString& name);

  // Manage panel. Outcomes: "close", "toMain" or "".
  Q_INVOKABLE bool openManage(bool openBlockList);
  Q_INVOKABLE void closeManage();
  Q_INVOKABLE QString manageBack();
  Q_INVOKABLE QString manageCloseTile();
  Q_INVOKABLE void manageShowBlockList();
  Q_INVOKABLE void manageRetry();
  Q_INVOKABLE void manageToggleDiscovery();
  // After the confirmation: removes every application of the user's list.
  Q_INVOKABLE bool manageCanClear();
  Q_INVOKABLE void manageClear();
  Q_INVOKABLE bool manageCanUnblock();
  Q_INVOKABLE void manageUnblock(const QString& name);

  // Route panel.
  Q_INVOKABLE bool openRoute(const QString& name);
  Q_INVOKABLE void routeSelect(const QString& code, const QString& label);
  Q_INVOKABLE void routeChangeLocation();
  Q_INVOKABLE void routeShowFeedback();
  // Back: "close" in the routes view, "" after returning from the feedback view.
  Q_INVOKABLE QString routeBack();
  Q_INVOKABLE bool routeCanRemove();
  Q_INVOKABLE void routeRemove(bool block);
  // A feedback kind: sign-in checked before the confirmation; after it, the upload.
  Q_INVOKABLE bool routeCanFeedback();
  Q_INVOKABLE void routeFeedback(const QString& kind);
  Q_INVOKABLE void routeClose();
  QString routeReopen() const;
  // The opener took the application whose panel it opens again.
  Q_INVOKABLE QString takeRouteReopen();

 signals:
  void changed();
  // The manage panel asks its view to close, or to focus "main", "retry" or an entry index.
  void manageCloseRequested();
  void manageFocus(const QString& target, int index);
  // The route panel closed: "closed" or "changeLocation" (then the app lane's selector opens).
  void routeClosed(const QString& result);
  void routeFocusFeedback(bool kinds);
  // An application left the user's list from its route panel at its former position.
  void appRemoved(int position);
  // The add page: the focus goes to the first card after a load, when nothing held it.
  void addFocusFirst();

 private:
  // SkeinsShell, beside the shell's hooks
  void refreshTrayMenu() override {}
  void reloadCatalogue() override;
  bool appDiscovery() const override { return discovery(); }

  std::set<std::string> userAppNames() const;
  std::vector<std::size_t> order() const;
  void loadBlockList();
  void closeRoute(bool removed);
  std::string trText(const std::string& key) const;

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  AppLibraryModel& library_;
  std::string addQuery_;
  std::set<std::string> addedThisVisit_, adding_;
  bool addShown_ = false;
  bool wentAway_ = false;  // the application went to the background since the last resume
  std::optional<TvManagePanel> manage_;
  std::int64_t manageGen_ = 0;
  std::string routeApp_;
  bool routeFeedback_ = false, routeClosing_ = false, routeBusy_ = false;
  int routePosition_ = -1;
  std::string routeReopen_;
  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void register_tv_apps(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui::skeins

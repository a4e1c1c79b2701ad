#pragma once
// The "appLibrary" object: the application library sheet (the catalogue merged with the
// user's list, search, category tabs, sections, add and discovery) and the my-apps header of
// the home, over the catalogue store, the VPN snapshot and the bridges' VPN actions.
#include <QAbstractListModel>
#include <QStringList>
#include <QVariantMap>
#include <QVariantList>
#include <memory>
#include <optional>
#include <vector>

#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/providers.hpp"
#include "ui/kit/app_request_lookup.hpp"
#include "ui/skeins/library.hpp"
#include "ui/skeins/list_actions.hpp"
#include "ui/skeins/manage.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}  // namespace tavo::ui

namespace tavo::ui::skeins {

// Whether a user is signed in; the sign-in page.
bool shellSignedIn(AppShell& shell);
void shellGoLogin(AppShell& shell);

// The list actions' hooks that only need App's shell and bridges, shared by the library and the
// TV pages: the signed-in user, the loading overlay, notices as toasts, the sign-in page and a
// refresh of the connection status.
class ShellSkeinsHooks : public SkeinsShell {
 public:
  ShellSkeinsHooks(AppShell& shell, bridges::AppBridges& bridges) : hookShell_(shell), hookBridges_(bridges) {}
  bool signedIn() const override;
  void showLoading() override;
  void hideLoading() override;
  void notice(const ActionNotice& n) override;
  void goLogin() override;
  void refreshConnectStatus() override;

 private:
  AppShell& hookShell_;
  bridges::AppBridges& hookBridges_;
};

class AppLibraryModel : public QAbstractListModel, private ShellSkeinsHooks {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  Q_PROPERTY(int category READ category WRITE setCategory NOTIFY changed)
  Q_PROPERTY(QStringList categoryLabels READ categoryLabels NOTIFY changed)
  Q_PROPERTY(bool showTabs READ showTabs NOTIFY changed)
  Q_PROPERTY(bool showDiscovery READ showDiscovery NOTIFY changed)
  Q_PROPERTY(bool discovery READ discovery NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(QString emptyAction READ emptyAction NOTIFY changed)
  Q_PROPERTY(QString myAppsHint READ myAppsHint NOTIFY changed)
  Q_PROPERTY(bool appsAvailable READ appsAvailable NOTIFY changed)
  Q_PROPERTY(bool discoveryBusy READ discoveryBusy NOTIFY changed)
  Q_PROPERTY(QVariantList manageOptions READ manageOptions NOTIFY changed)
  Q_PROPERTY(QVariantList batchItems READ batchItems NOTIFY batchChanged)
  Q_PROPERTY(int batchCount READ batchCount NOTIFY batchChanged)
  Q_PROPERTY(bool batchAllSelected READ batchAllSelected NOTIFY batchChanged)
  Q_PROPERTY(bool batchActionsEnabled READ batchActionsEnabled NOTIFY batchChanged)
  // The UI preference that draws every application icon as its initials tile.
  Q_PROPERTY(bool initialIcons READ initialIcons NOTIFY initialIconsChanged)
  // The catalogue's icon addresses by application name (the block list's rows).
  Q_PROPERTY(QVariantMap catalogIcons READ catalogIcons NOTIFY changed)

 public:
  enum Role { KindRole = Qt::UserRole + 1, TitleRole, NameRole, IconRole, AddedRole, BlockedRole, RouteRole,
              AddingRole, SpacedRole };

  AppLibraryModel(AppShell& shell, bridges::AppBridges& bridges, AppDialogs& dialogs, QObject* parent = nullptr);
  ~AppLibraryModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString status() const;
  QString query() const { return QString::fromStdString(query_); }
  void setQuery(const QString& q);
  int category() const { return category_; }
  void setCategory(int index);
  QStringList categoryLabels() const;
  bool showTabs() const { return !categories_.empty() && normaliseAppQuery(query_).empty(); }
  bool showDiscovery() const { return normaliseAppQuery(query_).empty() && category_ == 0; }
  bool discovery() const;
  bool empty() const;
  QString emptyAction() const;
  QString myAppsHint() const;
  // The routing feature for applications; the discovery switch only moves while it is on.
  bool appsAvailable() const;
  bool discoveryBusy() const { return discoveryBusy_; }
  // The manage menu: {value, icon, label, subtitle, enabled, destructive, group}.
  QVariantList manageOptions() const;
  QVariantList batchItems() const;
  int batchCount() const { return batch_ ? static_cast<int>(batch_->count()) : 0; }
  bool batchAllSelected() const { return batch_ && batch_->allSelected(); }
  bool batchActionsEnabled() const { return batch_ && batch_->actionsEnabled(); }
  bool initialIcons() const;
  QVariantMap catalogIcons() const;

  // The sheet opened: no query, all categories; the onboarding mark of this user goes, and
  // the catalogue loads.
  Q_INVOKABLE void opened();
  // The sheet closed: a return to the foreground no longer reloads the catalogue.
  Q_INVOKABLE void closed();
  Q_INVOKABLE void retry();
  // A page that shows catalogue icons (the block list) was shown: the catalogue loads unless it
  // is ready.
  Q_INVOKABLE void ensureCatalogue();
  Q_INVOKABLE void clearFilters();
  // A row's action: adds a not-added application (once per name at a time); an added one asks
  // for its routes sheet (routesRequested).
  Q_INVOKABLE void activate(const QString& name);
  // The bottom sheet's header drag: the size after a move of dy points over a sheet of the
  // given height, and the size a release at a downward speed (points per second) settles on
  // (0 closes the sheet).
  Q_INVOKABLE double sheetDrag(double size, double dy, double height) const { return sheetDragSize(size, dy, height); }
  Q_INVOKABLE double sheetRelease(double size, double speed) const { return sheetReleaseTarget(size, speed); }
  Q_INVOKABLE void setDiscovery(bool on);

  // An option of the manage menu was chosen: "select" opens the batch edit sheet
  // (batchRequested), "excluded" the block list for a signed-in user (blockListRequested, else
  // "/login"), "clear" opens the app dialog that clears the list.
  Q_INVOKABLE void manageChose(const QString& value);
  // The batch edit sheet: a row's tap, the title bar's select-all button, an action button
  // (opens the change's app dialog; the sheet stays busy until that dialog has gone), and the
  // sheet closed.
  Q_INVOKABLE void batchToggle(const QString& name);
  Q_INVOKABLE void batchToggleAll();
  Q_INVOKABLE void batchSubmit(bool remove);
  Q_INVOKABLE void batchClosed();

  // The request page's lookup: the catalogue (awaiting its load first) when it is ready,
  // else the user's own list; none when the library is gone meanwhile.
  // The catalogue store the TV pages share with the library.
  kit::AppCatalogStore& catalogStore() { return *store_; }
  const kit::AppCatalogStore& catalogStore() const { return *store_; }

  void requestLookup(const std::string& query, std::function<void(std::optional<kit::AppLookupResult>)> done);

  // The shell side of the list actions (overlay, notices, "/login", tray), for the app sheet.
  SkeinsShell& actionsShell() { return *this; }

 signals:
  void changed();
  void closeRequested();
  // An added row was tapped: its routes sheet opens over the library.
  void routesRequested(const QString& name);
  void batchChanged();
  void initialIconsChanged();
  void batchRequested();
  void batchCloseRequested();
  void blockListRequested();

 private:
  // SkeinsShell, beside the shell's hooks
  void refreshTrayMenu() override;
  void reloadCatalogue() override;
  bool appDiscovery() const override { return discovery(); }

  struct Row {
    enum Kind { header, app } kind = app;
    QString title;
    AppLibraryItem item;
    bool spaced = false;
  };
  void rebuild();
  std::optional<std::string> categoryKey() const;
  std::vector<UserAppEntry> userApps() const;

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  std::unique_ptr<kit::AppCatalogStore> store_;
  std::vector<AppLibraryItem> items_;
  CategoryMap categories_;
  std::vector<Row> rows_;
  std::string query_;
  int category_ = 0;
  AddGuard adding_;
  bool discoveryBusy_ = false;
  bool open_ = false;  // the sheet is shown
  AppDialogs& dialogs_;
  // The batch edit sheet while it is open (its generation tells a later opening apart).
  std::optional<BatchEditState> batch_;
  int batchGen_ = 0;
  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A list action's notice as a toast on App's event bus.
void postToast(AppShell& shell, const ActionNotice& n);

// Also serves the icons as "image://appicon/<address>", cached under iconCacheDir.
// The app dialogs of the library, the manage menu and the app sheet show through dialogs.
void register_app_library(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine, AppDialogs& dialogs,
                          const std::string& iconCacheDir);

}  // namespace tavo::ui::skeins

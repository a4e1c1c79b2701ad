#pragma once
// "debugTools": the state and actions of the two debug-tools panels (`DebugToolPanel` under the
// settings page's advanced section, `TvDebugPanel` beside the TV settings page's debug row).
// Both show nothing while the debug tools are off. The dialogs the actions ask for (the
// confirmations, "Enter Route", the endpoint list) are drawn by the panel that asked; it
// answers through `answer(id, value)`.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ui/diagnostics/debug_tools.hpp"
#include "ui/diagnostics/endpoint_switch.hpp"
#include "ui/diagnostics/local_wipe.hpp"
#include "ui/shell/providers.hpp"

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}  // namespace tavo::ui

namespace tavo::ui::diagnostics {

class LogViewerModel;

class DebugToolsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(QString autoOptimizeLabel READ autoOptimizeLabel NOTIFY changed)
  Q_PROPERTY(QString endpointRowLabel READ endpointRowLabel NOTIFY changed)
  Q_PROPERTY(bool endpointsLoading READ endpointsLoading NOTIFY changed)
  Q_PROPERTY(bool useAppInitialIcons READ useAppInitialIcons NOTIFY changed)
  Q_PROPERTY(bool iconStyleSaving READ iconStyleSaving NOTIFY changed)
  Q_PROPERTY(QString iconStyleTitle READ iconStyleTitle CONSTANT)
  Q_PROPERTY(QString iconStyleSubtitle READ iconStyleSubtitle NOTIFY changed)
  Q_PROPERTY(bool iconStyleError READ iconStyleError NOTIFY changed)

 public:
  DebugToolsModel(AppShell& shell, bridges::AppBridges& bridges, LogViewerModel& logViewer, QObject* parent = nullptr);
  ~DebugToolsModel() override;

  bool enabled() const;
  QString autoOptimizeLabel() const;
  QString endpointRowLabel() const;
  bool endpointsLoading() const;
  bool useAppInitialIcons() const;
  bool iconStyleSaving() const { return iconTile_->saving(); }
  QString iconStyleTitle() const { return QString::fromUtf8(kIconStyleTitle); }
  QString iconStyleSubtitle() const { return QString::fromStdString(iconTile_->subtitle()); }
  bool iconStyleError() const { return iconTile_->saveError().has_value(); }

  // A panel was shown (true) or went away; the phone/desktop panel loads the endpoint list
  // once after it is shown.
  Q_INVOKABLE void panelShown(bool tv, bool shown);
  Q_INVOKABLE void hide();
  Q_INVOKABLE void setIconStyle(bool value);
  Q_INVOKABLE void clearAll(bool tv);
  Q_INVOKABLE void uploadLog(bool tv);
  Q_INVOKABLE void deleteLog(bool tv);
  Q_INVOKABLE void viewLog(bool tv);
  Q_INVOKABLE void push(bool tv, const QString& route);
  Q_INVOKABLE void toAnyPage();
  Q_INVOKABLE void toggleAutoOptimize();
  Q_INVOKABLE void switchEndpoint(bool tv);
  // A dialog's answer: true/false for a confirmation, the typed text (or undefined) for the
  // route, the chosen row's index (or undefined) for the endpoint list.
  Q_INVOKABLE void answer(int id, const QVariant& value);

 signals:
  void changed();
  // tv: which panel draws it. A phone/desktop confirmation is "Tip" with the message and
  // "cancel"/"confirm"; a TV one has its own title and confirm label.
  void confirmRequested(int id, bool tv, const QString& title, const QString& message, const QString& confirmLabel,
                        bool destructive);
  void routeRequested(int id);
  // rows: {kind, description, current}; header: the "Current:" text of the phone dialog.
  void endpointsRequested(int id, bool tv, const QVariantList& rows, const QString& header);

 private:
  DebugToolsDeps depsFor(bool tv);
  std::vector<WipeStep> wipeSteps();
  int ask(std::function<void(const QVariant&)> done);
  bool mounted(bool tv) const { return tv ? tvShown_ : panelShown_; }

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  LogViewerModel& logViewer_;
  std::unique_ptr<IconStyleTile> iconTile_;
  std::unique_ptr<DebugToolsActions> actions_, tvActions_;
  std::unique_ptr<EndpointSwitch> endpoints_, tvEndpoints_;
  std::map<int, std::function<void(const QVariant&)>> pending_;
  int nextId_ = 1;
  bool panelShown_ = false, tvShown_ = false;
  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::diagnostics

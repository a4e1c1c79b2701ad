#pragma once
// The diagnostics area's QML objects: "connectionsViewer", the state of the
// "Active Connections" page (route "/debug/connections").
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <map>
#include <memory>

#include "ui/diagnostics/connections_page.hpp"
#include "ui/diagnostics/connections_viewer.hpp"
#include "ui/diagnostics/log_package.hpp"
#include "ui/diagnostics/report.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}
namespace tavo::ui::kit {
class QtRuntimeScheduler;
}

namespace tavo::ui::diagnostics {

class ConnectionsViewerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int selectedTab READ selectedTab NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool autoRefresh READ autoRefresh NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QVariantList figureRows READ figureRows NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString filterText READ filterText NOTIFY changed)
  Q_PROPERTY(bool showClear READ showClear NOTIFY changed)
  Q_PROPERTY(QString filterLine READ filterLine NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)

 public:
  ConnectionsViewerModel(AppShell& shell, QObject* parent = nullptr);
  ~ConnectionsViewerModel() override;

  int selectedTab() const { return state_->selectedTab(); }
  bool busy() const { return model_.busy; }
  bool autoRefresh() const { return model_.autoRefresh; }
  QString subtitle() const { return QString::fromStdString(model_.subtitle); }
  QVariantList figureRows() const;
  QString errorText() const { return QString::fromStdString(model_.error.value_or("")); }
  QString filterText() const { return QString::fromStdString(model_.filter); }
  bool showClear() const { return model_.showClear; }
  QString filterLine() const { return QString::fromStdString(model_.filterLine); }
  QString body() const;
  QVariantList cards() const { return cards_; }
  QString emptyTitle() const { return QString::fromStdString(model_.emptyTitle); }
  QString emptyText() const { return QString::fromStdString(model_.emptyText); }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void selectTab(int index);
  Q_INVOKABLE void toggleAutoRefresh();
  Q_INVOKABLE void setFilter(const QString& text);
  Q_INVOKABLE void filterByCarrier(const QString& carrier);
  Q_INVOKABLE void toggleTcpPanel(const QString& key);

 signals:
  void changed();

 private:
  void rebuild();

  AppShell& shell_;
  std::unique_ptr<kit::QtRuntimeScheduler> sched_;
  std::unique_ptr<ConnectionsViewerState> state_;
  ConnectionsPageModel model_;
  QVariantList cards_;
  std::map<std::string, bool> tcpExpanded_;
};

// "logViewer": the text of the log viewer (route "/log_view"), set by the page that fetched it.
class LogViewerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList lines READ lines NOTIFY changed)
  Q_PROPERTY(bool singleLine READ singleLine NOTIFY changed)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)

 public:
  LogViewerModel(AppShell& shell, QObject* parent = nullptr);
  QStringList lines() const { return lines_; }
  bool singleLine() const { return singleLine_; }
  bool canCopy() const;
  // Shows `text` in the log viewer.
  Q_INVOKABLE void open(const QString& text);
  // Called by the page when it opens: it starts wrapped, on the text last given.
  Q_INVOKABLE void pageOpened();
  Q_INVOKABLE void toggleLineMode();
  Q_INVOKABLE void copyLogContent();

 signals:
  void changed();

 private:
  AppShell& shell_;
  QString content_;
  QStringList lines_;
  bool singleLine_ = false;
};

// "reportPage": the report page's switch, e-mail check and send flow (route "/report").
class ReportPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool withLog READ withLog NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  ReportPageModel(AppShell& shell, LogViewerModel& logViewer, QObject* parent = nullptr);
  bool withLog() const { return withLog_; }
  QString emailError() const;
  bool busy() const { return controller_->busy(); }
  // The address the e-mail field starts with: the account's, when signed in by e-mail or Google.
  Q_INVOKABLE QString initialEmail() const;
  // embedded: the page is shown inside the settings split view.
  Q_INVOKABLE void pageOpened(bool embedded);
  Q_INVOKABLE void pageClosed();
  Q_INVOKABLE void setWithLog(bool value);
  Q_INVOKABLE void emailEdited(const QString& email);
  Q_INVOKABLE void send(const QString& description, const QString& email);
  Q_INVOKABLE void viewLogs();

 signals:
  void changed();

 private:
  AppShell& shell_;
  bool withLog_ = true;
  bool mounted_ = false;
  bool embedded_ = false;
  std::unique_ptr<ReportController> controller_;
};

// File work of the log actions on the application's thread pool, its result handed back on the
// thread of `context` (dropped once context is gone).
FileWork fileWorkOn(QObject* context);
// The log work of the report page and the debug tools over App: the loading overlay, the host's
// network log, its compression on the thread pool into the private log folder, the feedback
// upload through the service client, the toasts and the log viewer. `mounted` is the page's own.
LogWorkDeps appLogWork(AppShell& shell, QObject* context, LogViewerModel& logViewer, std::function<bool()> mounted);

// "connectionsViewer", "logViewer", "reportPage" and "debugTools".
void register_diagnostics_types(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui::diagnostics

/*
 * Puts the diagnostics area's C++ state in front of QML: a live connections list, a log text
 * viewer, a problem report form and the file and upload work behind them. Pages call a model's
 * invokable methods, the model passes the work to a plain C++ state or controller object, and
 * results come back through callbacks that end in the changed signal, on which QML reads the
 * properties again. The models live as long as the engine, not the page, so opening a page has to
 * reset what the last visit left. The report form and the debug tools share one log viewer object,
 * and slow file work leaves the GUI thread through fileWorkOn.
 */
#include "ui/diagnostics/qt/diagnostics_types.hpp"

#include <QPointer>
#include <QThreadPool>

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>

#include "ui/bridges/native_gateway.hpp"
#include "ui/account/signin/email_validator.hpp"
#include "ui/diagnostics/log_package.hpp"
#include "ui/diagnostics/log_view.hpp"
#include "ui/diagnostics/qt/debug_tools_model.hpp"
#include "ui/diagnostics/report.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/stores.hpp"
#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/shell/app_shell.hpp"

namespace tavo::ui::diagnostics {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// A named callable rather than a lambda, because std::function::target can recover a stored object
// only by its exact type. That is how the model reads the owner back from the gateway's single
// callback slot and tells its own listener from another's.
struct OutputRelay {
  const void* owner;
  std::function<void(const std::string&)> listener;
  void operator()(const std::string& out) const { listener(out); }
};

QVariantList chipList(const std::vector<Chip>& chips) {
  QVariantList out;
  for (const auto& c : chips) out.append(QVariantMap{{"text", q(c.text)}, {"style", q(c.style)}});
  return out;
}
}  // namespace

ConnectionsViewerModel::ConnectionsViewerModel(AppShell& shell, QObject* parent)
    : QObject(parent), shell_(shell), sched_(std::make_unique<kit::QtRuntimeScheduler>(this)) {
  // The rebuild callback dereferences state_, which is assigned after the state's constructor has
  // returned, so the state must not call it while it is being constructed. The scheduler is passed
  // as a raw pointer; sched_ is declared before state_ and therefore outlives it.
  state_ = std::make_unique<ConnectionsViewerState>(ConnectionsViewerState::Deps{
      .scheduler = sched_.get(),
      .sendCommand =
          [this](const std::string& command, std::function<void(std::optional<std::string>)> done) {
            shell_.gateway().sendCommand(command, std::move(done));
          },
      .setOutputListener =
          [this](std::function<void(const std::string&)> listener) {
            auto& slot = shell_.gateway().commandOutputCallback;
            // An empty listener is the request to remove the current one.
            if (listener) {
              slot = OutputRelay{this, std::move(listener)};
            } else if (const OutputRelay* r = slot.target<OutputRelay>(); r && r->owner == this) {
              // Only its own: the page shown next may already have installed its listener.
              slot = nullptr;
            }
          },
      .rebuild = [this] { rebuild(); },
  });
  rebuild();
}

// The explicit reset runs the state's teardown while the other members still exist. Left to the
// implicit order, model_, cards_ and tcpExpanded_ would be destroyed before state_.
ConnectionsViewerModel::~ConnectionsViewerModel() {
  // The state's close removes the gateway's listener only while the page is open.
  state_.reset();
}

QString ConnectionsViewerModel::body() const {
  switch (model_.body) {
    case ConnectionsPageModel::Body::cards: return "cards";
    case ConnectionsPageModel::Body::empty: return "empty";
    case ConnectionsPageModel::Body::spinner: return "spinner";
  }
  // Reached only if the enum holds a value outside the three cases.
  return "empty";
}

QVariantList ConnectionsViewerModel::figureRows() const {
  QVariantList rows;
  for (const auto& row : model_.figureRows) {
    QVariantList figures;
    for (const auto& f : row)
      figures.append(QVariantMap{{"label", q(f.label)}, {"value", q(f.value)}, {"style", q(f.style)}});
    rows.append(QVariant(figures));
  }
  return rows;
}

// Takes a fresh page model from the state and flattens its cards into variant maps that QML can
// read. The list is replaced as a whole, so a change to tcpExpanded_ shows up only after another
// rebuild. Missing optional texts become empty strings.
void ConnectionsViewerModel::rebuild() {
  model_ = buildConnectionsPage(*state_);
  cards_.clear();
  for (const auto& c : model_.cards) {
    QVariantMap card{{"key", q(c.key)},
                     {"chips", chipList(c.chips)},
                     {"carrier", q(c.carrier.value_or(""))},
                     {"updated", q(c.updated)},
                     {"metrics", chipList(c.metrics)},
                     {"created", q(c.created.value_or(""))}};
    QVariantList lines;
    for (const auto& l : c.lines) lines.append(QVariantMap{{"label", q(l.label)}, {"value", q(l.value)}});
    card["lines"] = lines;
    // A card without TCP details gets no "tcp" key at all, so QML sees undefined there rather than
    // an empty map.
    if (c.tcp) {
      // Looking up an unseen key in tcpExpanded_ inserts false, so a new card starts collapsed,
      // while a known key keeps its flag across rebuilds.
      QVariantMap tcp{{"count", c.tcp->count},
                      {"badge", q(c.tcp->summary.badge.value_or(""))},
                      {"badgeGreen", c.tcp->summary.badgeGreen},
                      {"expanded", tcpExpanded_[c.key]}};
      QStringList items;
      for (const auto& i : c.tcp->summary.items) items << q(i);
      tcp["items"] = items;
      QVariantList sections;
      for (const auto& s : c.tcp->sections) {
        QVariantList rows;
        for (const auto& r : s.rows)
          rows.append(QVariantMap{{"title", q(r.title)}, {"value", q(r.value)}, {"help", q(r.help)}});
        sections.append(QVariantMap{{"title", q(s.title)}, {"rows", rows}});
      }
      tcp["sections"] = sections;
      card["tcp"] = tcp;
    }
    cards_.append(card);
  }
  emit changed();
}

void ConnectionsViewerModel::open() {
  tcpExpanded_.clear();
  state_->open();
  rebuild();
}

void ConnectionsViewerModel::close() {
  state_->close();
  tcpExpanded_.clear();
}

// A request made while the state is busy is dropped, not queued.
void ConnectionsViewerModel::refresh() {
  if (!state_->busy()) state_->pollConnectionsNow();
}

void ConnectionsViewerModel::selectTab(int index) { state_->onTabSelected(index); }

void ConnectionsViewerModel::toggleAutoRefresh() { state_->setAutoRefresh(!state_->current().autoRefresh); }

void ConnectionsViewerModel::setFilter(const QString& text) {
  // Text equal to the current filter stops here, so a text field that echoes filterText back does
  // not set the filter again.
  if (text.toStdString() == state_->current().filter) return;
  state_->setFilter(state_->currentView(), text.toStdString());
}

// For example, "abc" becomes the filter "carrier:abc" and replaces whatever was typed before.
void ConnectionsViewerModel::filterByCarrier(const QString& carrier) { setFilter("carrier:" + carrier); }

void ConnectionsViewerModel::toggleTcpPanel(const QString& key) {
  // The reference points into the map, so flipping it is stored directly: the first toggle of an
  // unknown key goes from the inserted false to true, the second back to false.
  auto& flag = tcpExpanded_[key.toStdString()];
  flag = !flag;
  rebuild();
}

LogViewerModel::LogViewerModel(AppShell& shell, QObject* parent) : QObject(parent), shell_(shell) { pageOpened(); }

bool LogViewerModel::canCopy() const {
  return shell_.container().read(shell_.appConfigStoreProvider)->state().debugToolsEnabled;
}

void LogViewerModel::open(const QString& text) {
  // Set before the push, so a page that calls pageOpened while being shown already finds the new
  // text.
  content_ = text;
  // Over the page that asked for it, which the viewer's back shows again.
  shell_.push("/log_view");
  // Harmless if the page has called it too, since the lines are built from content_ again.
  pageOpened();
}

void LogViewerModel::pageOpened() {
  singleLine_ = false;
  lines_.clear();
  // Newest first; the kit's long-text list draws its last entry at the top, so it gets them
  // in the opposite order.
  const auto rows = logViewLines(content_.toStdString());
  // Rows c, b, a, newest first, are stored as a, b, c, which puts c at the top of the list.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) lines_ << q(*it);
  emit changed();
}

void LogViewerModel::toggleLineMode() {
  singleLine_ = !singleLine_;
  emit changed();
}

void LogViewerModel::copyLogContent() {
  // Copies the text as it was given, not the lines prepared for display.
  if (auto* clip = QGuiApplication::clipboard()) clip->setText(content_);
}

FileWork fileWorkOn(QObject* context) {
  QPointer<QObject> ctx(context);
  return [ctx](std::function<void()> work, std::function<void()> then) {
    // The lambda is mutable so that then can really be moved out; in a const call operator
    // std::move would fall back to a copy.
    QThreadPool::globalInstance()->start([ctx, work = std::move(work), then = std::move(then)]() mutable {
      work();
      // The queued call runs from the event loop of the context's thread, after work has finished
      // on the pool thread.
      if (ctx) QMetaObject::invokeMethod(ctx.data(), std::move(then), Qt::QueuedConnection);
    });
  };
}

// The callbacks keep a pointer to the shell and a reference to the log viewer, so both must
// outlive the returned object.
LogWorkDeps appLogWork(AppShell& shell, QObject* context, LogViewerModel& logViewer, std::function<bool()> mounted) {
  AppShell* sp = &shell;
  const FileWork fileWork = fileWorkOn(context);
  return LogWorkDeps{
      .translate = [sp](const std::string& key) { return sp->localisation().translate(key); },
      .showOverlay = [sp] { sp->showLoading(); },
      .hideOverlay = [sp] { sp->removeLoading(); },
      .getNetworkLog =
          [sp, fileWork](std::function<void(std::optional<std::filesystem::path>)> done) {
            auto dir = privateLogDirectory();
            // Without a private log folder the answer comes synchronously, before this call
            // returns, and the gateway is not asked. Callers must cope with done running either at
            // once or later.
            if (!dir) return done(std::nullopt);
            diagnostics::getNetworkLog(sp->gateway(), *dir, fileWork, std::move(done));
          },
      .getNetworkLogContent =
          [sp, fileWork](std::function<void(std::optional<std::string>)> done) {
            auto dir = privateLogDirectory();
            if (!dir) return done(std::nullopt);
            diagnostics::getNetworkLogContent(sp->gateway(), *dir, fileWork, std::move(done));
          },
      .compressLogFile =
          [fileWork](const std::filesystem::path& file, std::function<void(std::optional<std::filesystem::path>)> done) {
            // Shared by both steps: the pool thread fills it and the follow-up reads it
            // afterwards. It stays empty when there is no private log folder, so done then
            // receives nullopt.
            auto gz = std::make_shared<std::optional<std::filesystem::path>>();
            fileWork(
                [file, gz] {
                  if (auto dir = privateLogDirectory())
                    *gz = compressLogFile(file, *dir, QDateTime::currentMSecsSinceEpoch());
                },
                [gz, done] { done(*gz); });
          },
      .upload =
          [](const FeedbackUpload& u, std::function<void(std::optional<ApiResponse>, std::string)> done) {
            uploadFeedback(apiClient(), u, std::move(done));
          },
      .notify = [sp](const std::string& text, const std::string& kind) { emit sp->toast(q(text), q(kind)); },
      .mounted = std::move(mounted),
      .openLogViewer = [&logViewer](const std::string& text) { logViewer.open(q(text)); },
  };
}

ReportPageModel::ReportPageModel(AppShell& shell, LogViewerModel& logViewer, QObject* parent)
    : QObject(parent), shell_(shell) {
  // The desktop and the settings split view keep the page (and its texts) after a send;
  // elsewhere it closes.
  controller_ = std::make_unique<ReportController>(ReportDeps{
      .log = appLogWork(shell, this, logViewer, [this] { return mounted_; }),
      .isValidEmail = [](const std::string& s) { return account::isValidEmail(s); },
      .closePage =
          [this] {
            // When pop reports that it did not go back, the settings page is opened instead.
            if (!shell_.pop()) shell_.go("/setting");
          },
      .staysOpen = [this] { return shell_.layout() == "desktop" || embedded_; },
  });
}

QString ReportPageModel::emailError() const { return q(controller_->emailError().value_or("")); }

QString ReportPageModel::initialEmail() const {
  auto ui = shell_.container().read(shell_.uiPrefsStoreProvider);
  const auto type = ui->state().loginType;
  // An unset login type, or a value such as 2, leaves the field empty.
  if (!type || (*type != 0 && *type != 1)) return {};
  return q(shell_.container().read(shell_.authStoreProvider)->state().userEmail);
}

void ReportPageModel::pageOpened(bool embedded) {
  mounted_ = true;
  embedded_ = embedded;
  withLog_ = shell_.container().read(shell_.uiPrefsStoreProvider)->state().reportWithLogFile;
  // The controller is kept between visits, so the check runs anew on an empty address instead of
  // keeping the last visit's result.
  controller_->validateReportEmail("");
  emit changed();
}

// Work already started is not cancelled; it learns that the page is gone through the mounted
// callback, which reads this flag when called.
void ReportPageModel::pageClosed() { mounted_ = false; }

void ReportPageModel::setWithLog(bool value) {
  // The store's order: the state first, then the key; an unchanged value writes nothing.
  auto ui = shell_.container().read(shell_.uiPrefsStoreProvider);
  if (ui->state().reportWithLogFile != value) {
    // The whole state is copied first so that replace keeps the other preferences.
    UiPrefsState next = ui->state();
    next.reportWithLogFile = value;
    ui->replace(std::move(next));
    shell_.store().write("com.tavo.cc/reportWithLogFile", PrefValue(value));
  }
  withLog_ = value;
  emit changed();
}

void ReportPageModel::emailEdited(const QString& email) {
  controller_->emailEdited(email.toStdString());
  emit changed();
}

void ReportPageModel::send(const QString& description, const QString& email) {
  const bool ok = controller_->validateReportEmail(email.toStdString());
  // Emitted before the early return so that a rejected address shows its error.
  emit changed();
  if (!ok) return;
  // The switch and both texts are copied now, so edits made during the upload do not alter the
  // report being sent.
  const bool withLog = withLog_;
  controller_->runWithBusyFlag([this, withLog, d = description.toStdString(), e = email.toStdString()](
                                   std::function<void()> finished) {
    controller_->uploadReportWithLog(withLog, d, e, [this, finished] {
      // Called before the signal, so QML reads busy after the flag has been updated.
      finished();
      emit changed();
    });
  });
  emit changed();
}

void ReportPageModel::viewLogs() {
  controller_->runWithBusyFlag([this](std::function<void()> finished) {
    controller_->viewReportLogs([this, finished] {
      finished();
      emit changed();
    });
  });
}

// The engine is the parent and deletes the models, which hold references to the shell, so the
// shell must outlive the engine. The log viewer is created before the two models that take a
// reference to it.
void register_diagnostics_types(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  engine.rootContext()->setContextProperty("connectionsViewer", new ConnectionsViewerModel(shell, &engine));
  auto* logViewer = new LogViewerModel(shell, &engine);
  engine.rootContext()->setContextProperty("logViewer", logViewer);
  engine.rootContext()->setContextProperty("reportPage", new ReportPageModel(shell, *logViewer, &engine));
  engine.rootContext()->setContextProperty("debugTools", new DebugToolsModel(shell, bridges, *logViewer, &engine));
}

}  // namespace tavo::ui::diagnostics

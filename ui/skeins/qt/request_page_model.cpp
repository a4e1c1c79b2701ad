/*
 * Runs the request page for QML: open() builds an AppRequestPage with callbacks into the shell,
 * the library and the API client, and the other calls forward to it. The getters here read
 * straight from that page and give empty text or an empty list while there is none. Changes reach
 * QML through changed(), raised both here and by the page's own callback. Closing is split in two:
 * closed() is emitted at once, while the page itself is destroyed in a task posted to the
 * scheduler.
 */
#include "ui/skeins/qt/request_page_model.hpp"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTextBoundaryFinder>

#include "ui/diagnostics/report.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/skeins/qt/app_library.hpp"

namespace tavo::ui::skeins {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// Splits text into the characters a reader sees, so a letter followed by a combining accent is one
// entry rather than two. Each boundary is an end position: for "abc" the finder stops at 1, 2 and
// 3, giving three pieces, and empty text gives an empty vector.
std::vector<std::string> graphemes(const std::string& text) {
  const QString s = QString::fromStdString(text);
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  std::vector<std::string> out;
  qsizetype from = 0;
  while (f.toNextBoundary() != -1) {
    const qsizetype at = f.position();
    out.push_back(s.mid(from, at - from).toStdString());
    from = at;
  }
  return out;
}
}  // namespace

RequestPageModel::RequestPageModel(AppShell& shell, AppLibraryModel& library, home::RuntimeScheduler& sched,
                                   QObject* parent)
    : QObject(parent), shell_(shell), library_(library), sched_(sched) {}

// The flag is set to false before the page is destroyed, so a close task that runs later returns
// without touching this object.
RequestPageModel::~RequestPageModel() {
  *alive_ = false;
  page_.reset();
}

QString RequestPageModel::tr(const std::string& key) const { return key.empty() ? QString() : shell_.tr(q(key)); }

QString RequestPageModel::text() const { return page_ ? q(page_->text()) : QString(); }
QString RequestPageModel::lookupLine() const { return page_ ? tr(page_->lookupLineKey()) : QString(); }
QString RequestPageModel::submitLabel() const { return page_ ? tr(page_->submitKey()) : QString(); }
QString RequestPageModel::validationError() const {
  return page_ && page_->validationError() ? tr(*page_->validationError()) : QString();
}

QVariantList RequestPageModel::matches() const {
  QVariantList out;
  if (!page_) return out;
  for (const auto& m : page_->matches())
    out << QVariantMap{{"name", q(m.name)}, {"iconUrl", q(m.detail)}, {"available", m.flag}};
  return out;
}

void RequestPageModel::open(const QString& initialName) {
  std::weak_ptr<bool> alive = alive_;
  RequestPageDeps d{
      .lookup =
          [this, alive](const std::string& query,
                        std::function<void(std::optional<kit::AppLookupResult>)> done) {
            // A lookup asked for once alive_ has expired still gets an answer, with no result, so
            // the caller is not left waiting.
            if (alive.expired()) return done(std::nullopt);
            library_.requestLookup(query, std::move(done));
          },
      .graphemes = graphemes,
      .upload =
          [](const std::string& desc, std::function<void(std::optional<ApiResponse>)> done) {
            diagnostics::FeedbackUpload u;
            u.desc = desc;
            u.scene = "app_req";
            diagnostics::uploadFeedback(
                apiClient(), u, [done](std::optional<ApiResponse> r, std::string) { done(std::move(r)); });
          },
      .showOverlay = [this] { shell_.loadingOverlay().show(); },
      .hideOverlay = [this] { shell_.loadingOverlay().remove(); },
      .mounted = [this, alive] { return !alive.expired() && page_ != nullptr; },
      .close =
          [this, alive](std::optional<std::string> name) {
            if (!alive.expired()) closeWith(std::move(name));
          },
      .notify =
          [this](const std::string& key, const std::string& kind) {
            UiNotice u;
            u.key = key;
            u.category = kind;
            u.presentation = "toast";
            shell_.container().read(shell_.uiEventBusProvider)->postUiEvent(u);
          },
      .changed =
          [this, alive] {
            if (!alive.expired()) emit changed();
          },
  };
  // Replaces any page still open. Surrounding spaces are dropped first, so "  Maps " opens as
  // "Maps".
  page_ = std::make_unique<AppRequestPage>(sched_, std::move(d), initialName.trimmed().toStdString());
  emit changed();
}

void RequestPageModel::firstFrame() {
  if (page_) page_->firstFrame();
}

QString RequestPageModel::setText(const QString& text) {
  if (!page_) return text;
  const QString kept = q(page_->setText(text.toStdString()));
  emit changed();
  return kept;
}

void RequestPageModel::clear() {
  if (!page_) return;
  page_->clear();
  emit changed();
}

void RequestPageModel::retry() {
  if (page_) page_->retry();
}

void RequestPageModel::choose(int index) {
  // A negative index is dropped before the cast, since -1 as std::size_t would become a huge
  // index.
  if (page_ && index >= 0) page_->choose(static_cast<std::size_t>(index));
}

void RequestPageModel::submit() {
  if (page_) page_->submit();
}

bool RequestPageModel::dismiss() {
  if (!page_ || page_->submitting()) return false;
  closeWith(std::nullopt);
  return true;
}

void RequestPageModel::closeWith(std::optional<std::string> name) {
  if (!page_) return;
  // The page goes after the call that closed it has returned.
  sched_.post([this, alive = alive_] {
    // The task holds its own reference to the flag, so reading it is valid even after this object
    // is destroyed.
    if (!*alive) return;
    page_.reset();
    emit changed();
  });
  // Empty text stands for a close without a name, which is what dismiss() causes by passing
  // nullopt.
  emit closed(name ? q(*name) : QString());
  emit changed();
}

void register_request_page(AppShell& shell, QQmlEngine& engine) {
  auto deps = shell.container().read(home::runtimeDepsProvider);
  auto* library = qobject_cast<AppLibraryModel*>(engine.rootContext()->contextProperty("appLibrary").value<QObject*>());
  // The library must already be set as appLibrary in the root context; otherwise appRequest is not
  // set.
  if (!library) return;
  engine.rootContext()->setContextProperty("appRequest",
                                           new RequestPageModel(shell, *library, *deps->scheduler, &engine));
}

}  // namespace tavo::ui::skeins

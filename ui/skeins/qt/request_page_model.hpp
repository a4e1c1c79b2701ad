#pragma once
// The "appRequest" object behind the application request page: the name field with its
// lookup in the library, the lines and matches the page shows, and the request upload.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

#include "ui/home/scheduler.hpp"
#include "ui/skeins/request_page.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
}

namespace tavo::ui::skeins {

class AppLibraryModel;

class RequestPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool hasQuery READ hasQuery NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString lookupLine READ lookupLine NOTIFY changed)
  Q_PROPERTY(QVariantList matches READ matches NOTIFY changed)
  Q_PROPERTY(bool showRetry READ showRetry NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
  Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY changed)
  Q_PROPERTY(QString validationError READ validationError NOTIFY changed)

 public:
  RequestPageModel(AppShell& shell, AppLibraryModel& library, home::RuntimeScheduler& sched, QObject* parent = nullptr);
  ~RequestPageModel() override;

  bool shown() const { return page_ != nullptr; }
  QString text() const;
  bool hasQuery() const { return page_ && !page_->query().empty(); }
  bool checking() const { return page_ && page_->checking(); }
  QString lookupLine() const;
  QVariantList matches() const;
  bool showRetry() const { return page_ && page_->showRetry(); }
  bool failed() const { return page_ && page_->failed(); }
  bool submitting() const { return page_ && page_->submitting(); }
  bool canSubmit() const { return page_ && page_->canSubmit(); }
  QString submitLabel() const;
  QString validationError() const;

  // The library's request link: opens the page with the library's search text.
  Q_INVOKABLE void open(const QString& initialName);
  // After the page's first frame.
  Q_INVOKABLE void firstFrame();
  // An edit; answers the text the field keeps (at most 100 characters).
  Q_INVOKABLE QString setText(const QString& text);
  Q_INVOKABLE void clear();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void choose(int index);
  Q_INVOKABLE void submit();
  // Dismissed (not while sending).
  Q_INVOKABLE bool dismiss();

 signals:
  void changed();
  // The page closed: with the name of an existing application (the library searches it), or
  // an empty name.
  void closed(const QString& existingName);

 private:
  void closeWith(std::optional<std::string> name);
  QString tr(const std::string& key) const;

  AppShell& shell_;
  AppLibraryModel& library_;
  home::RuntimeScheduler& sched_;
  std::unique_ptr<AppRequestPage> page_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void register_request_page(AppShell& shell, QQmlEngine& engine);

}  // namespace tavo::ui::skeins

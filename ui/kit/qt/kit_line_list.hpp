#pragma once
// The long-text list of the log viewer: `LineListModel` keeps a VirtualLineList over its
// lines and offers QML only the laid-out slots (text, top offset, slot); the view reports
// each slot's measured size and every scroll. `VirtualLineListView.qml` draws it.
#include <QAbstractListModel>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <memory>

#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/kit/virtual_line_list.hpp"

namespace tavo::ui::kit {

class LineListModel : public QAbstractListModel {
  Q_OBJECT
  // The last line is drawn at the top (the log viewer passes its lines newest first).
  Q_PROPERTY(QStringList lines READ lines WRITE setLines NOTIFY inputsChanged)
  Q_PROPERTY(double fontSize READ fontSize WRITE setFontSize NOTIFY inputsChanged)
  Q_PROPERTY(double lineHeight READ lineHeight WRITE setLineHeight NOTIFY inputsChanged)
  Q_PROPERTY(bool singleLine READ singleLine WRITE setSingleLine NOTIFY inputsChanged)
  Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
  Q_PROPERTY(double totalHeight READ totalHeight NOTIFY layoutChanged)
  Q_PROPERTY(double contentWidth READ contentWidth NOTIFY layoutChanged)
  Q_PROPERTY(int first READ first NOTIFY layoutChanged)
  Q_PROPERTY(int last READ last NOTIFY layoutChanged)
 public:
  enum Role { TextRole = Qt::UserRole + 1, TopRole, SlotRole };
  explicit LineListModel(QObject* parent = nullptr);
  ~LineListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QStringList lines() const { return lines_; }
  void setLines(const QStringList& l);
  double fontSize() const { return in_.fontSize; }
  void setFontSize(double v);
  double lineHeight() const { return in_.lineHeight; }
  void setLineHeight(double v);
  bool singleLine() const { return in_.singleLine; }
  void setSingleLine(bool v);
  QQuickItem* flickable() const { return flick_; }
  void setFlickable(QQuickItem* f);
  double totalHeight() const { return list_->totalHeight(); }
  double contentWidth() const { return list_->contentWidth(); }
  int first() const { return static_cast<int>(list_->first()); }
  int last() const { return static_cast<int>(list_->last()); }

  // The view's size (height ≤ 0 keeps the previous one), a slot's measured size, a scroll.
  Q_INVOKABLE void layout(double viewportHeight, double width);
  Q_INVOKABLE void measured(int slot, double height, double width);
  Q_INVOKABLE void scrolled();

 signals:
  void inputsChanged();
  void flickableChanged();
  void layoutChanged();

 private:
  class Viewport;
  void apply();
  void rebuild();
  void offerRange();
  QStringList lines_;
  VirtualLineList::Inputs in_;
  QPointer<QQuickItem> flick_;
  std::unique_ptr<Viewport> viewport_;
  QtRuntimeScheduler frames_{this};
  std::unique_ptr<VirtualLineList> list_;
  std::size_t shownFirst_ = 0;
  std::ptrdiff_t shownLast_ = -1;
  bool textsChanged_ = false;  // new lines since the delegates last took their texts
  bool rebuilding_ = false, rebuildAgain_ = false;
};

}  // namespace tavo::ui::kit

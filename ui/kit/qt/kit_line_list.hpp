#pragma once
// The long-text list of the log viewer, drawn in C++: `LineListSurface` keeps a VirtualLineList
// over its lines, lays out the slots of its range with QTextLayout (kept while the slot shows the
// same text in the same style and width, so a scroll or a new line lays out only the lines that
// enter the range) and reports their sizes; the lines inside the window are drawn by a small pool
// of `LineListLine` items, each a scene-graph text node over its cached layout, reused as lines
// come and go. A scroll moves the Flickable's content and lays out or draws only the lines that
// enter. `VirtualLineListView.qml` puts it in a Flickable with the scroll bars.
#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <QTextLayout>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/kit/virtual_line_list.hpp"

namespace tavo::ui::kit {

// One line laid out in the list's style and width: its text, layout and size.
struct LineListLayout {
  QString text;
  QTextLayout layout;
  double height = 0;
  double width = 0;
};

// A line inside the window: draws its slot's cached layout (named "lineListLine", with its text,
// so that the object tree shows the lines a person sees).
class LineListLine : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
 public:
  explicit LineListLine(QQuickItem* parent);
  QString text() const { return layout_ ? layout_->text : QString(); }
  void show(std::shared_ptr<LineListLayout> layout, const QColor& color);
  void setColor(const QColor& color);
  void release();
  const LineListLayout* layout() const { return layout_.get(); }

 signals:
  void textChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

 private:
  std::shared_ptr<LineListLayout> layout_;
  QColor color_;
  bool dirty_ = true;
};

class LineListSurface : public QQuickItem {
  Q_OBJECT
  // The last line is drawn at the top (the log viewer passes its lines newest first).
  Q_PROPERTY(QStringList lines READ lines WRITE setLines NOTIFY inputsChanged)
  Q_PROPERTY(double fontSize READ fontSize WRITE setFontSize NOTIFY inputsChanged)
  Q_PROPERTY(double lineHeight READ lineHeight WRITE setLineHeight NOTIFY inputsChanged)
  Q_PROPERTY(bool singleLine READ singleLine WRITE setSingleLine NOTIFY inputsChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily WRITE setFontFamily NOTIFY inputsChanged)
  Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY inputsChanged)
  // The Flickable whose content this is: its vertical position is the list's scroll position.
  Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
  Q_PROPERTY(double totalHeight READ totalHeight NOTIFY extentChanged)
  Q_PROPERTY(double contentWidth READ contentWidth NOTIFY extentChanged)
  Q_PROPERTY(int first READ first NOTIFY rangeChanged)
  Q_PROPERTY(int last READ last NOTIFY rangeChanged)
 public:
  explicit LineListSurface(QQuickItem* parent = nullptr);
  ~LineListSurface() override;

  QStringList lines() const { return lines_; }
  void setLines(const QStringList& l);
  double fontSize() const { return in_.fontSize; }
  void setFontSize(double v);
  double lineHeight() const { return in_.lineHeight; }
  void setLineHeight(double v);
  bool singleLine() const { return in_.singleLine; }
  void setSingleLine(bool v);
  QString fontFamily() const { return family_; }
  void setFontFamily(const QString& f);
  QColor textColor() const { return color_; }
  void setTextColor(const QColor& c);
  QQuickItem* flickable() const { return flick_; }
  void setFlickable(QQuickItem* f);
  double totalHeight() const { return list_->totalHeight(); }
  double contentWidth() const { return list_->contentWidth(); }
  int first() const { return static_cast<int>(list_->first()); }
  int last() const { return static_cast<int>(list_->last()); }

  // The view's size (height ≤ 0 keeps the previous one).
  Q_INVOKABLE void layout(double viewportHeight, double width);

 signals:
  void inputsChanged();
  void flickableChanged();
  void extentChanged();
  void rangeChanged();

 protected:
  void updatePolish() override;

 private slots:
  void scrolled();

 private:
  class Viewport;
  void apply(bool restyled);
  const std::shared_ptr<LineListLayout>& layoutFor(std::size_t slot);
  std::shared_ptr<LineListLayout> makeLayout(const QString& text) const;
  void measureRange();
  void trimCache();
  void placeLines();
  // Where the window stands before a change: at the newest end, or a drawn slot's top on screen.
  struct Hold {
    bool atEnd = true;
    std::size_t slot = 0;
    double screenTop = 0;
  };
  Hold captureHold() const;
  void publish(const Hold& hold);

  QStringList lines_;
  VirtualLineList::Inputs in_;
  QString family_ = QStringLiteral("monospace");
  QColor color_ = Qt::white;
  QFont font_;
  double width_ = 0;
  QPointer<QQuickItem> flick_;
  std::unique_ptr<Viewport> viewport_;
  QtRuntimeScheduler frames_{this};
  std::unique_ptr<VirtualLineList> list_;
  // Layouts of the laid-out slots and of a few around them, by slot.
  std::unordered_map<std::size_t, std::shared_ptr<LineListLayout>> cache_;
  // The slots whose sizes were reported since the layout last started.
  std::uint64_t reportedGeneration_ = 0;
  std::size_t reportedFirst_ = 1;
  std::ptrdiff_t reportedLast_ = 0;
  std::vector<VirtualLineList::Measurement> measurements_;
  // The lines drawn, by slot, and the idle ones.
  std::unordered_map<std::size_t, LineListLine*> shown_;
  std::vector<LineListLine*> idle_;
  QQuickItem* holder_ = nullptr;
  std::size_t base_ = 0;
  bool polishing_ = false;
  std::optional<Hold> hold_;  // taken when the inputs changed, used by the next polish
  double publishedHeight_ = -1, publishedWidth_ = -1;
  std::size_t publishedFirst_ = 0;
  std::ptrdiff_t publishedLast_ = -2;
};

}  // namespace tavo::ui::kit

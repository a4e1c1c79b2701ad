#pragma once
// The window around the page tree as the pages read it: the host's window geometry, the
// window's size and its view padding, and from them the vertical button bar's inset
// ("windowScope.verticalBarInset": null, or {left, width, top}). The Linux window reports no
// bar and has no view padding, so the inset is null there; test builds give a padding through
// TAVO_UI_VIEW_PADDING and the geometry through the host's "window.geometryChanged".
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>

#include "ui/kit/controls.hpp"

class QWindow;

namespace tavo::ui::bridges {

class WindowGeometryStore;

// "L,T,R,B" (finite numbers, none negative); none for anything else.
std::optional<kit::ViewPadding> parseViewPadding(const std::string& text);

class WindowScope : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant verticalBarInset READ verticalBarInset NOTIFY changed)
  // The bottom system inset (the view padding's bottom).
  Q_PROPERTY(double bottomInset READ bottomInset NOTIFY changed)

 public:
  WindowScope(WindowGeometryStore& geometry, std::string family, QObject* parent = nullptr);
  ~WindowScope() override;
  void setWindow(QWindow* window);
  void setViewPadding(const kit::ViewPadding& padding);
  std::optional<kit::VerticalBarInset> inset() const { return inset_; }
  QVariant verticalBarInset() const;
  double bottomInset() const { return padding_.bottom; }

 signals:
  void changed();

 private:
  void update();
  WindowGeometryStore& geometry_;
  std::string family_;
  QPointer<QWindow> window_;
  kit::ViewPadding padding_;
  std::optional<kit::VerticalBarInset> inset_;
};

}  // namespace tavo::ui::bridges

/*
 * Combines the host's window geometry, the window's size and its view padding into one inset that
 * QML can bind to. A change in any of these inputs ends in update(), which computes the inset
 * afresh and signals only when the result differs from the stored one.
 */
#include "ui/bridges/qt/window_scope.hpp"

#include <QVariantMap>
#include <QWindow>
#include <cmath>
#include <cstdio>

#include "ui/bridges/host_events.hpp"

namespace tavo::ui::bridges {

std::optional<kit::ViewPadding> parseViewPadding(const std::string& text) {
  double v[4] = {0, 0, 0, 0};
  char extra = 0;
  // The final %c catches trailing text: "1,2,3,4" converts four items and passes, "1,2,3,4x"
  // converts five and "1,2,3" three, so both are refused.
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &v[3], &extra) != 4) return std::nullopt;
  for (double x : v)
    if (!std::isfinite(x) || x < 0) return std::nullopt;
  return kit::ViewPadding{v[0], v[1], v[2], v[3]};
}

WindowScope::WindowScope(WindowGeometryStore& geometry, std::string family, QObject* parent)
    : QObject(parent), geometry_(geometry), family_(std::move(family)) {
  geometry_.setListener([this] { update(); });
}

// The listener captures this, so it must be cleared here; the store is held by reference and has
// to outlive this object.
WindowScope::~WindowScope() { geometry_.setListener(nullptr); }

void WindowScope::setWindow(QWindow* window) {
  if (window_) window_->disconnect(this);
  window_ = window;
  if (window) {
    connect(window, &QWindow::widthChanged, this, &WindowScope::update);
    connect(window, &QWindow::heightChanged, this, &WindowScope::update);
  }
  update();
}

void WindowScope::setViewPadding(const kit::ViewPadding& padding) {
  padding_ = padding;
  update();
}

void WindowScope::update() {
  std::optional<kit::VerticalBarInset> next;
  if (window_) {
    const double w = window_->width(), h = window_->height();
    next = kit::verticalBarInsetOf(geometry_.state(), w, padding_, kit::appLayoutOf(family_, w, h));
  }
  if (next == inset_) return;
  inset_ = next;
  emit changed();
}

QVariant WindowScope::verticalBarInset() const {
  if (!inset_) return QVariant();
  return QVariantMap{{"left", inset_->left}, {"width", inset_->width}, {"top", inset_->top}};
}

}  // namespace tavo::ui::bridges

// The log viewer's line list (`VirtualLineListView.qml` over LineListSurface) in a real Quick
// window, frame by frame on the software scene graph: what a person sees of it is checked through
// its drawn lines (the "lineListLine" items), their texts and places on screen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml>
#include <algorithm>
#include <memory>
#include <vector>

#include "ui/kit/qt/kit_line_list.hpp"

namespace tavo::ui::kit {
namespace {

// One application for the whole test program (the scheduler's tests may have made it).
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "kit_line_list_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* made = existing ? existing : new QGuiApplication(argc, argv);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    qmlRegisterType<LineListSurface>("Tavo.Kit", 1, 0, "LineListSurface");
    return made;
  }();
  return *a;
}

constexpr int kW = 400, kH = 300;

// Newest first; every fifth line long enough to wrap to several rows at 400 px.
QStringList makeLines(int n, int from = 0) {
  QStringList out;
  for (int i = from + n; i > from; --i) {
    QString l = QStringLiteral("08:00:%1 [Transport] line %2").arg(i % 60, 2, 10, QChar('0')).arg(i);
    if (i % 5 == 0) l += QStringLiteral(" stream opened to 10.0.0.1:443 after a retry, handshake done, window grown to 1 MiB");
    out.push_back(l);
  }
  return out;
}

struct Shown {
  QString text;
  QRectF rect;  // in the window
};

struct Scene {
  QGuiApplication& application = app();
  QQuickRenderControl control;
  QQuickWindow window{&control};
  QImage target{kW, kH, QImage::Format_ARGB32_Premultiplied};
  QQmlEngine engine;
  QQuickItem* root = nullptr;
  QQuickItem* flick = nullptr;

  explicit Scene(const QStringList& lines) {
    QQmlComponent c(&engine);
    c.setData("import QtQuick\nVirtualLineListView { width: 400; height: 300; fontSize: 13 }\n",
              QUrl(QStringLiteral("qrc:/qml/kit/LineListTestScene.qml")));
    root = qobject_cast<QQuickItem*>(c.create());
    if (!root) ADD_FAILURE() << c.errorString().toStdString();
    window.setGeometry(0, 0, kW, kH);
    window.contentItem()->setSize(QSizeF(kW, kH));
    window.setRenderTarget(QQuickRenderTarget::fromPaintDevice(&target));
    root->setParentItem(window.contentItem());
    flick = root->findChild<QQuickItem*>(QStringLiteral("lineListFlickable"));
    root->setProperty("lines", lines);
    frames(3);
  }
  ~Scene() { delete root; }

  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) {
      QCoreApplication::processEvents();
      control.polishItems();
      control.beginFrame();
      control.sync();
      control.render();
      control.endFrame();
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
    }
  }
  double contentY() const { return flick->property("contentY").toDouble(); }
  void setContentY(double y) { flick->setProperty("contentY", y); }
  double maxContentY() const { return flick->property("contentHeight").toDouble() - flick->height(); }

  // The drawn lines, top to bottom.
  std::vector<Shown> shown() const {
    std::vector<Shown> out;
    for (QQuickItem* it : root->findChildren<QQuickItem*>(QStringLiteral("lineListLine"))) {
      if (!it->isVisible()) continue;
      out.push_back({it->property("text").toString(), it->mapRectToScene(QRectF(0, 0, it->width(), it->height()))});
    }
    std::sort(out.begin(), out.end(), [](const Shown& a, const Shown& b) { return a.rect.top() < b.rect.top(); });
    return out;
  }
};

// The drawn lines follow each other 8 px apart without overlapping and cover the window.
void expectStacked(const std::vector<Shown>& lines, const char* when) {
  ASSERT_FALSE(lines.empty()) << when;
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_NEAR(lines[i].rect.top(), lines[i - 1].rect.bottom() + 8, 0.5)
        << when << ": " << lines[i - 1].text.toStdString() << " / " << lines[i].text.toStdString();
  EXPECT_LE(lines.front().rect.top(), 0.5) << when;
  EXPECT_GE(lines.back().rect.bottom(), kH - 9.5) << when;
}

TEST(LineListView, OpensAtTheNewestLineAndDrawsOnlyTheWindow) {
  const QStringList lines = makeLines(5'000);
  Scene s(lines);
  const auto shown = s.shown();
  expectStacked(shown, "at start");
  EXPECT_EQ(shown.back().text, lines.front()) << "the newest line is at the bottom";
  EXPECT_NEAR(shown.back().rect.bottom(), kH - 2, 0.5) << "the bottom padding below it";
  EXPECT_LT(shown.size(), 30u) << "only the lines in the window are drawn";
  const auto longLine = std::find_if(shown.begin(), shown.end(), [](const Shown& l) { return l.text.size() > 60; });
  const auto shortLine = std::find_if(shown.begin(), shown.end(), [](const Shown& l) { return l.text.size() < 40; });
  ASSERT_TRUE(longLine != shown.end() && shortLine != shown.end());
  EXPECT_GT(longLine->rect.height(), 1.8 * shortLine->rect.height()) << "a long line wraps";
  EXPECT_NEAR(longLine->rect.width(), kW, 0.5);
  // The range laid out reaches at least 400 px above the window.
  auto* surface = s.root->property("surface").value<QQuickItem*>();
  ASSERT_NE(surface, nullptr);
  EXPECT_LE(surface->property("first").toInt(), 5'000 - static_cast<int>(shown.size()) - 400 / 70);
}

// One new line per frame: the view stays at the newest end and measured lines never overlap
// (their slots keep their measured heights after every new start of the layout).
TEST(LineListView, NewLinesKeepTheNewestEndWithoutOverlap) {
  QStringList lines = makeLines(2'000);
  Scene s(lines);
  for (int i = 1; i <= 25; ++i) {
    lines = makeLines(i, 2'000) + lines.mid(i - 1);
    s.root->setProperty("lines", lines);
    s.frames(2);
    const auto shown = s.shown();
    expectStacked(shown, "after a new line");
    ASSERT_EQ(shown.back().text, lines.front()) << i;
    EXPECT_NEAR(shown.back().rect.bottom(), kH - 2, 0.5) << i;
  }
}

// Scrolling towards older lines: lines measured above the window grow the content upwards, and
// what the window shows moves by the scroll alone.
TEST(LineListView, ScrollingBackMovesTheLinesByTheScrollAlone) {
  Scene s(makeLines(5'000));
  for (int step = 0; step < 60; ++step) {
    const auto before = s.shown();
    s.setContentY(s.contentY() - 37);
    s.frames();
    const auto after = s.shown();
    expectStacked(after, "while scrolling");
    int common = 0;
    for (const Shown& a : after) {
      for (const Shown& b : before) {
        if (a.text != b.text) continue;
        EXPECT_NEAR(a.rect.top() - b.rect.top(), 37, 0.5) << step << ": " << a.text.toStdString();
        ++common;
      }
    }
    EXPECT_GT(common, 0) << step;
  }
}

// A wrap switch keeps the line at the window's top there; at the newest end the view stays at
// the end.
TEST(LineListView, WrapSwitchKeepsTheTopLine) {
  Scene s(makeLines(3'000));
  s.setContentY(s.contentY() - 2'000);
  s.frames(2);
  const QString top = s.shown().front().text;
  s.root->setProperty("singleLine", true);
  s.frames(3);
  auto shown = s.shown();
  expectStacked(shown, "single-line");
  EXPECT_EQ(shown.front().text, top);
  for (const Shown& l : shown) EXPECT_LT(l.rect.height(), 20) << l.text.toStdString();
  s.root->setProperty("singleLine", false);
  s.frames(3);
  EXPECT_EQ(s.shown().front().text, top);

  Scene end(makeLines(3'000));
  end.root->setProperty("singleLine", true);
  end.frames(3);
  EXPECT_NEAR(end.contentY(), end.maxContentY(), 1);
  EXPECT_EQ(end.shown().back().text, makeLines(3'000).front());
}

}  // namespace
}  // namespace tavo::ui::kit

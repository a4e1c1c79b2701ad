// The log viewer's virtual line list (`VirtualLineListView.qml` over `LineListModel`) against a
// plain QML ListView of the same 100,000 lines, in the same run and the same window: one frame
// is a change (a scroll of 37 px, or one line appended at the newest end while the view keeps
// to it), the event loop's turn and a rendered image of the window (software scene graph,
// offscreen). Counters: milliseconds per frame of each and "ratio" = ListView / virtual list.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStringList>
#include <QtQml>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "ui/kit/qt/kit_line_list.hpp"

namespace {

constexpr int kLines = 100'000;

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "tavo_ui_line_list_qml_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto* created = new QGuiApplication(argc, argv);
    qmlRegisterType<tavo::ui::kit::LineListModel>("Tavo.Kit", 1, 0, "LineListModel");
    return created;
  }();
  return *a;
}

// Newest first, every seventh line long enough to wrap in the window's width.
QStringList makeLines(int n) {
  QStringList out;
  out.reserve(n);
  for (int i = n; i >= 1; --i) {
    QString l = QStringLiteral("2026-12-17 08:00:%1 [Transport] line %2").arg(i % 60, 2, 10, QChar('0')).arg(i);
    if (i % 7 == 0) l += QStringLiteral(" with a longer tail that wraps onto a second row when the column is narrow enough");
    out.push_back(l);
  }
  return out;
}

// The two scenes, loaded as files of the kit's folder so that their imports resolve as the
// kit's own do.
const char* const kVirtualScene = R"(
import QtQuick
VirtualLineListView {
    property int step: 0
    width: 640; height: 480
    fontSize: 13
    function scrollBy(dy) {
        const f = flickable
        f.contentY = f.contentY - dy < 0 ? f.contentHeight - f.height : f.contentY - dy
    }
    function keepNewest() {}
}
)";
const char* const kListViewScene = R"(
import QtQuick
import ".."
ListView {
    id: view
    property var lines: []
    width: 640; height: 480
    clip: true
    model: lines
    delegate: PlainText {
        required property string modelData
        width: ListView.view.width
        wrapMode: Text.Wrap
        text: modelData
        color: Theme.secondaryText
        font.pixelSize: 13
        font.family: "monospace"
    }
    function scrollBy(dy) {
        contentY = contentY + dy > contentHeight - height ? originY : contentY + dy
    }
    function keepNewest() { positionViewAtBeginning() }
}
)";

struct Scene {
  QGuiApplication& application = app();  // before the engine
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* root = nullptr;
  QStringList lines;

  Scene(const char* qml, const char* file) {
    QQmlComponent c(&engine);
    c.setData(qml, QUrl(QStringLiteral("qrc:/qml/kit/") + file));
    QObject* o = c.create();
    root = qobject_cast<QQuickItem*>(o);
    if (!root) {
      qFatal("bench scene %s: %s", file, qPrintable(c.errorString()));
    }
    window = std::make_unique<QQuickWindow>();
    window->resize(640, 480);
    root->setParentItem(window->contentItem());
    window->show();
    lines = makeLines(kLines);
    root->setProperty("lines", lines);
    frame();
    frame();
  }
  ~Scene() {
    delete root;
    window.reset();
  }
  void frame() {
    QCoreApplication::processEvents();
    QImage shot = window->grabWindow();
    benchmark::DoNotOptimize(shot.constBits());
    QCoreApplication::processEvents();
  }
  void scroll() {
    QMetaObject::invokeMethod(root, "scrollBy", Q_ARG(QVariant, 37));
    frame();
  }
  void append() {
    lines.prepend(QStringLiteral("2026-12-17 08:01:00 [Transport] a new line %1").arg(lines.size()));
    root->setProperty("lines", lines);
    QMetaObject::invokeMethod(root, "keepNewest");
    frame();
  }
};

template <typename Fn>
double timed(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State& state, void (Scene::*change)()) {
  Scene virtualList(kVirtualScene, "LineListBenchVirtual.qml");
  Scene listView(kListViewScene, "LineListBenchListView.qml");
  double v = 0, l = 0;
  for (auto _ : state) {
    v += timed([&] { (virtualList.*change)(); });
    l += timed([&] { (listView.*change)(); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["virtual_ms"] = v / n;
  state.counters["listview_ms"] = l / n;
  state.counters["ratio"] = v > 0 ? l / v : 0;
}

void BM_ScrollFrame(benchmark::State& state) { run(state, &Scene::scroll); }
void BM_AppendFrame(benchmark::State& state) { run(state, &Scene::append); }

BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_AppendFrame)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

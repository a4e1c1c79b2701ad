// The log viewer's virtual line list (`VirtualLineListView.qml`) against a plain QML ListView
// of the same 100,000 log lines, in the same run, each in its own 640×480 window driven frame
// by frame through QQuickRenderControl on the software scene graph, so that every phase of a
// frame runs on this thread and is timed alone (thread CPU time):
//   change   the scroll or the new lines handed to the list (building the caller's new list of
//            lines is not counted: both lists get the same one)
//   events   the event loop's turn before the frame (bindings, deferred calls, timers)
//   polish   item polish: the lists lay out and create, recycle or drop their lines here
//   sync     scene-graph synchronisation (nodes made or updated for changed items)
//   render   rasterising the window (common work: both draw about the same pixels)
//   after    the event loop's turn after the frame (work a list defers to after a frame)
// "own" = everything but render (the list's own work); "frame" = own + render. Counters give
// both lists' figures in microseconds and the ratios ListView ÷ virtual list; for appends,
// "replace_list_us" is what merely holding the lines costs when a new list replaces the held
// one (both lists pay it inside "change").
//
// Lines are log-like: a timestamp, a level and a target, then a message of varied length (most
// short, some a few rows when wrapped, a few very long, a few in Chinese), newest first as the
// log viewer passes them. Each case runs wrapped (arg 0) and single-line (arg 1):
//   ScrollStep  37 px towards older lines per frame
//   ScrollPage  one window height towards older lines per frame
//   Append      one new line per frame while the view keeps to the newest end
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStringList>
#include <QtQml>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "ui/kit/qt/kit_line_list.hpp"

namespace {

constexpr int kLines = 100'000;
constexpr int kWidth = 640, kHeight = 480;

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "tavo_ui_line_list_qml_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto* created = new QGuiApplication(argc, argv);
    qmlRegisterType<tavo::ui::kit::LineListSurface>("Tavo.Kit", 1, 0, "LineListSurface");
    return created;
  }();
  return *a;
}

// A small fixed-seed generator, so that every run and both lists see the same lines.
struct Lcg {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

QString logLine(Lcg& r, int i) {
  static const std::array<const char*, 8> targets{"[Transport]", "[NodeProbe]", "[AccessLatency]", "[Engine]",
                                                  "[DNS]",       "[Mesh]",      "[VpnState]",      "[Rules]"};
  static const std::array<const char*, 4> levels{"INFO", "DEBUG", "WARN", "ERROR"};
  static const std::array<const char*, 24> words{
      "connect",  "stream",   "opened",  "closed", "handshake", "timeout", "retry", "route",
      "endpoint", "resolved", "bytes",   "lane",   "session",   "reality", "quic",  "yamux",
      "window",   "probe",    "latency", "ms",     "peer",      "accept",  "rule",  "match"};
  QString l = QStringLiteral("2026-12-17 %1:%2:%3.%4 %5 %6 ")
                  .arg(8 + i / 360000 % 12, 2, 10, QChar('0'))
                  .arg(i / 6000 % 60, 2, 10, QChar('0'))
                  .arg(i / 100 % 60, 2, 10, QChar('0'))
                  .arg(i % 1000, 3, 10, QChar('0'))
                  .arg(QLatin1String(levels[r.below(10) < 7 ? 0 : r.below(4)]))
                  .arg(QLatin1String(targets[r.below(8)]));
  const int kind = r.below(100);
  if (kind < 2) return l + QStringLiteral("连接失败：节点没有响应，正在重试 %1").arg(i);
  // Message length: mostly one short row, some a few rows when wrapped, a few very long.
  const int chars = kind < 60 ? 15 + r.below(45) : kind < 92 ? 60 + r.below(100) : kind < 99 ? 160 + r.below(240) : 400 + r.below(1100);
  while (l.size() < chars + 40) {
    switch (r.below(6)) {
      case 0: l += QStringLiteral("10.%1.%2.%3:%4 ").arg(r.below(256)).arg(r.below(256)).arg(r.below(256)).arg(1024 + r.below(60000)); break;
      case 1: l += QStringLiteral("id=%1 ").arg(r.next(), 8, 16, QChar('0')); break;
      default: l += QLatin1String(words[r.below(24)]) + QLatin1Char(' '); break;
    }
  }
  return l;
}

// Newest first, as the log viewer passes them.
QStringList makeLines(int n) {
  Lcg r;
  QStringList out;
  out.reserve(n + 4096);
  for (int i = n; i >= 1; --i) out.push_back(logLine(r, i));
  return out;
}

// The two scenes, loaded as files of the kit's folder so that their imports resolve as the
// kit's own do. Both show the newest line at the bottom, in the same font and size.
const char* const kVirtualScene = R"(
import QtQuick
VirtualLineListView {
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
    property bool singleLine: false
    width: 640; height: 480
    clip: true
    verticalLayoutDirection: ListView.BottomToTop
    flickableDirection: singleLine ? Flickable.HorizontalAndVerticalFlick : Flickable.VerticalFlick
    spacing: 8
    delegate: PlainText {
        required property string modelData
        width: view.singleLine ? implicitWidth : ListView.view.width
        wrapMode: view.singleLine ? Text.NoWrap : Text.Wrap
        text: modelData
        color: Theme.secondaryText
        font.pixelSize: 13
        font.family: "monospace"
    }
    function scrollBy(dy) {
        if (contentY - dy < originY) positionViewAtBeginning()
        else contentY = contentY - dy
    }
    function keepNewest() { positionViewAtBeginning() }
}
)";

double cpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Phases {
  double change = 0, events = 0, polish = 0, sync = 0, render = 0, after = 0;
  double own() const { return change + events + polish + sync + after; }
  double frame() const { return own() + render; }
};

struct Scene {
  QGuiApplication& application = app();  // before the engine
  QQuickRenderControl control;
  QQuickWindow window{&control};
  QImage target{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
  QQmlEngine engine;
  QQuickItem* root = nullptr;
  QStringList lines;
  Phases sum;
  int newLines = 0;

  Scene(const char* qml, const char* file, bool singleLine) {
    QQmlComponent c(&engine);
    c.setData(qml, QUrl(QStringLiteral("qrc:/qml/kit/") + file));
    root = qobject_cast<QQuickItem*>(c.create());
    if (!root) qFatal("bench scene %s: %s", file, qPrintable(c.errorString()));
    window.setGeometry(0, 0, kWidth, kHeight);
    window.contentItem()->setSize(QSizeF(kWidth, kHeight));
    // The software scene graph renders into a paint device: no graphics device to set up.
    window.setRenderTarget(QQuickRenderTarget::fromPaintDevice(&target));
    root->setParentItem(window.contentItem());
    root->setProperty("singleLine", singleLine);
    lines = makeLines(kLines);
    give();
    for (int i = 0; i < 3; ++i) frame([] {});
    sum = {};
  }
  ~Scene() { delete root; }

  // Each list takes the lines as directly as it can: the virtual list's lines property, the
  // ListView's model (no conversion through a script value for either).
  void give() { root->setProperty(root->inherits("QQuickListView") ? "model" : "lines", lines); }

  template <typename Fn>
  void frame(Fn&& change) {
    Phases p;
    double t = cpuUs();
    auto lap = [&t](double& into) {
      const double now = cpuUs();
      into += now - t;
      t = now;
    };
    change();
    lap(p.change);
    QCoreApplication::processEvents();
    lap(p.events);
    control.polishItems();
    lap(p.polish);
    control.beginFrame();
    control.sync();
    lap(p.sync);
    control.render();
    control.endFrame();
    lap(p.render);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // Items a list deleted later are deleted in its own frame, not in the other list's.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lap(p.after);
    benchmark::DoNotOptimize(target.constBits());
    sum.change += p.change, sum.events += p.events, sum.polish += p.polish, sum.sync += p.sync;
    sum.render += p.render, sum.after += p.after;
  }
  void scroll(double dy) {
    frame([&] { QMetaObject::invokeMethod(root, "scrollBy", Q_ARG(QVariant, dy)); });
  }
  void append() {
    // The caller's new list of lines (the same for both lists) is made before the clock runs.
    lines.prepend(QStringLiteral("2026-12-17 09:00:00.000 INFO [Transport] a new line %1 stream opened to 10.0.0.%2:443")
                      .arg(++newLines)
                      .arg(newLines % 256));
    frame([&] {
      give();
      QMetaObject::invokeMethod(root, "keepNewest");
    });
  }
};

enum class Op { Step, Page, Append };

void run(benchmark::State& state, Op op) {
  const bool single = state.range(0) != 0;
  Scene v(kVirtualScene, "LineListBenchVirtual.qml", single);
  Scene l(kListViewScene, "LineListBenchListView.qml", single);
  auto once = [&](Scene& s) {
    switch (op) {
      case Op::Step: s.scroll(37); break;
      case Op::Page: s.scroll(kHeight); break;
      case Op::Append: s.append(); break;
    }
  };
  // What any holder of the lines pays when a new list replaces the one it holds: the old list's
  // references to its 100,000 strings are dropped (the caller's new list shares the strings).
  QStringList callerLines = makeLines(kLines), held = callerLines;
  double replace = 0;
  auto replaceHeld = [&] {
    callerLines.prepend(QStringLiteral("2026-12-17 09:00:00.000 INFO [Transport] a new line"));
    const double t0 = cpuUs();
    held = callerLines;
    replace += cpuUs() - t0;
  };
  for (int i = 0; i < 10; ++i) once(v), once(l);
  v.sum = {}, l.sum = {};
  for (auto _ : state) {
    once(v);
    once(l);
    if (op == Op::Append) replaceHeld();
  }
  const double n = static_cast<double>(state.iterations());
  auto& c = state.counters;
  c["v_own_us"] = v.sum.own() / n;
  c["l_own_us"] = l.sum.own() / n;
  c["own_ratio"] = v.sum.own() > 0 ? l.sum.own() / v.sum.own() : 0;
  c["v_frame_us"] = v.sum.frame() / n;
  c["l_frame_us"] = l.sum.frame() / n;
  c["frame_ratio"] = v.sum.frame() > 0 ? l.sum.frame() / v.sum.frame() : 0;
  c["v_render_us"] = v.sum.render / n;
  c["l_render_us"] = l.sum.render / n;
  c["v_polish_us"] = v.sum.polish / n;
  c["l_polish_us"] = l.sum.polish / n;
  c["v_sync_us"] = v.sum.sync / n;
  c["l_sync_us"] = l.sum.sync / n;
  if (op == Op::Append) c["replace_list_us"] = replace / n;
  c["v_change_us"] = v.sum.change / n;
  c["l_change_us"] = l.sum.change / n;
  c["v_events_us"] = (v.sum.events + v.sum.after) / n;
  c["l_events_us"] = (l.sum.events + l.sum.after) / n;
}

void BM_ScrollStep(benchmark::State& state) { run(state, Op::Step); }
void BM_ScrollPage(benchmark::State& state) { run(state, Op::Page); }
void BM_Append(benchmark::State& state) { run(state, Op::Append); }

BENCHMARK(BM_ScrollStep)->ArgName("single")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_ScrollPage)->ArgName("single")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Append)->ArgName("single")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

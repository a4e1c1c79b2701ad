// The Qt scheduler's callbacks on a real event loop: one that throws is logged and the loop goes
// on with the next one. The highlight mode: a key press makes it traditional, a touch makes it
// touch, the mouse leaves it; as App's filter on the application it follows real events sent to
// any object.
#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/kit/qt/highlight_mode.hpp"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTimer>
#include <QtGui/private/qshader_p.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/shell/logger.hpp"

namespace tavo::ui::kit {
namespace {

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "kit_bindings_test";
  static char* argv[] = {name, nullptr};
  // One application for the whole test program (the line list's tests may have made it).
  static QGuiApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return existing ? existing : new QGuiApplication(argc, argv);
  }();
  return *a;
}

struct Captured {
  std::vector<AppLogRecord> records;
  Captured() {
    appLogger().resetForTests();
    appLogger().addListener([this](const AppLogRecord& r) { records.push_back(r); });
  }
  ~Captured() { appLogger().resetForTests(); }
  std::vector<std::string> guarded() const {
    std::vector<std::string> errors;
    for (const auto& r : records)
      if (r.message == "[main] runZonedGuarded") errors.push_back(r.error);
    return errors;
  }
};

void runLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

TEST(QtRuntimeScheduler, ThrowingCallbacksAreLoggedAndTheLoopGoesOn) {
  app();
  Captured logs;
  QtRuntimeScheduler sched;
  std::vector<std::string> ran;
  sched.post([] { throw std::runtime_error("posted boom"); });
  sched.post([&] { ran.push_back("post"); });
  sched.startTimer(5, false, [] { throw 42; });
  sched.startTimer(10, false, [&] { ran.push_back("timer"); });
  int ticks = 0;
  const auto periodic = sched.startTimer(5, true, [&] {
    if (++ticks == 1) throw std::logic_error("tick boom");
  });
  sched.afterFrame([] { throw std::runtime_error("frame boom"); });
  sched.afterFrame([&] { ran.push_back("frame"); });
  runLoopFor(80);
  sched.cancelTimer(periodic);

  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"frame", "post", "timer"}));
  EXPECT_GE(ticks, 2) << "a periodic timer that threw once keeps firing";
  auto errors = logs.guarded();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"frame boom", "posted boom", "tick boom", "unknown error"}));
  for (const auto& r : logs.records)
    if (r.message == "[main] runZonedGuarded") EXPECT_EQ(std::string(r.level.name), kLevelError.name);
}

TEST(RunGuarded, StopsEveryException) {
  app();
  Captured logs;
  EXPECT_NO_THROW(runGuarded([] { throw std::out_of_range("index"); }));
  EXPECT_NO_THROW(runGuarded([] { throw "text"; }));
  bool ran = false;
  runGuarded([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(logs.guarded(), (std::vector<std::string>{"index", "unknown error"}));
}

// The kit's fragment programs (the glass lens, the glass panel's blur) ship compiled where the
// scene graph loads them from, as shaders for every backend (the build's shader compiler made
// them from their sources).
TEST(KitShaders, ShipCompiled) {
  for (const char* path : {":/qml/kit/liquid_glass_lens.frag.qsb", ":/qml/kit/glass_blur.frag.qsb"}) {
    QFile f(QString::fromUtf8(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    const QShader shader = QShader::fromSerialized(f.readAll());
    ASSERT_TRUE(shader.isValid()) << path;
    EXPECT_EQ(shader.stage(), QShader::FragmentStage) << path;
    EXPECT_GE(shader.availableShaders().size(), 3) << path;
  }
}

TEST(HighlightMode, TheLastInputDecides) {
  using K = HighlightModeKind;
  struct Case {
    K current;
    QEvent::Type type;
    bool fromTouch;
    K next;
  };
  const Case cases[] = {
      {K::touch, QEvent::KeyPress, false, K::traditional},
      {K::traditional, QEvent::KeyPress, false, K::traditional},
      {K::traditional, QEvent::TouchBegin, false, K::touch},
      {K::traditional, QEvent::MouseButtonPress, true, K::touch},  // a tap Qt turned into a click
      {K::touch, QEvent::MouseButtonPress, false, K::touch},       // the mouse leaves it
      {K::traditional, QEvent::MouseButtonPress, false, K::traditional},
      {K::touch, QEvent::KeyRelease, false, K::touch},
      {K::traditional, QEvent::TouchUpdate, false, K::traditional},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextHighlightMode(c.current, c.type, c.fromTouch), c.next) << c.type << " " << c.fromTouch;
}

TEST(HighlightMode, FollowsEventsAsTheApplicationsFilter) {
  app();
  HighlightMode mode(HighlightModeKind::touch);
  qApp->installEventFilter(&mode);
  int changes = 0;
  QObject::connect(&mode, &HighlightMode::changed, [&] { ++changes; });
  QObject target;
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier, QPointingDevice::primaryPointingDevice());
  QCoreApplication::sendEvent(&target, &click);
  EXPECT_FALSE(mode.traditional());
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &down);
  EXPECT_TRUE(mode.traditional());
  QCoreApplication::sendEvent(&target, &down);  // no change, no signal
  EXPECT_EQ(changes, 1);
  qApp->removeEventFilter(&mode);
}

}  // namespace
}  // namespace tavo::ui::kit

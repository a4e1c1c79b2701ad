#include "ui/bridges/qt/test_drive.hpp"

#include <algorithm>
#include <cmath>

#include <QAbstractAnimation>
#include <QColor>
#include <QAnimationDriver>
#include <QBasicTimer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QTimerEvent>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "ui/shell/logger.hpp"

// QtGui's entry for a window-system mouse event, the one QtTest's mouse functions use: the
// event goes through QGuiApplication like a real one, so every event point carries its own
// press position, time and speed.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow* window, const QPointF& local, const QPointF& global,
                                      Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                                      Qt::KeyboardModifiers mods, int timestamp);
// Its entry for a key press offered to the shortcuts (QtTest's shortcut presses use it): true
// when a shortcut took it.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text, bool autorep = false, ushort count = 1);
QT_END_NAMESPACE

namespace tavo::ui::bridges {

namespace {

// Items a view makes from its delegate have no object parent: they are found through the
// visual tree.
QQuickItem* findVisibleItem(QQuickItem* item, const QString& name) {
  if (!item || !item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* c : item->childItems())
    if (QQuickItem* found = findVisibleItem(c, name)) return found;
  return nullptr;
}

// Mouse events carry the milliseconds since the drive's first event: handlers measure speeds
// from them, so they never run backwards.
int eventTime() {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  return static_cast<int>(clock.elapsed()) + 1;
}

void sendMouse(QQuickWindow* w, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
  qt_handleMouseEvent(w, at, w->mapToGlobal(at), buttons, button, type, Qt::NoModifier, eventTime());
}

QQuickItem* findItem(QQuickWindow* w, const QString& name) {
  for (QQuickItem* i : w->findChildren<QQuickItem*>(name))
    if (i->isVisible()) return i;
  return findVisibleItem(w->contentItem(), name);
}

// Every item of the window's visual tree (delegates' items have no object parent), its content
// item first.
template <class F>
void forEachItem(QQuickWindow* w, F&& f) {
  std::vector<QQuickItem*> stack{w->contentItem()};
  while (!stack.empty()) {
    QQuickItem* it = stack.back();
    stack.pop_back();
    if (!it) continue;
    f(it);
    for (QQuickItem* c : it->childItems()) stack.push_back(c);
  }
}

// How many objects named `name` are shown: the named objects of the window and its visual tree
// that are not items, or are visible items (what an object tree lists under that name).
int countShown(QQuickWindow* w, const QString& name) {
  QSet<QObject*> seen;
  int n = 0;
  const auto visit = [&](QObject* o) {
    if (seen.contains(o)) return;
    seen.insert(o);
    if (o->objectName() != name) return;
    auto* item = qobject_cast<QQuickItem*>(o);
    if (!item || item->isVisible()) ++n;
  };
  for (QObject* o : w->findChildren<QObject*>(name)) visit(o);
  forEachItem(w, visit);
  return n;
}

// The clock of the window's animations once a run asks for it: it follows the wall clock until
// held, then moves only by the steps the run gives it, so a check can look at a page halfway
// through its move however slow the machine is; run again, it goes on from where it stood.
// Ticks come every 16 ms, as from Qt's own driver.
class DriveAnimationClock : public QAnimationDriver {
 public:
  explicit DriveAnimationClock(QObject* parent) : QAnimationDriver(parent) { wall_.start(); }
  void hold() {
    heldAt_ = now();
    held_ = true;
  }
  void run() {
    if (!held_) return;
    offset_ = wall_.elapsed() - heldAt_;
    held_ = false;
  }
  bool held() const { return held_; }
  // Moves a held clock on by ms and lets the animations take the step at once.
  void step(qint64 ms) {
    heldAt_ += ms;
    if (isRunning()) advance();
  }
  qint64 elapsed() const override { return isRunning() ? now() - startedAt_ : 0; }

 protected:
  void start() override {
    startedAt_ = now();
    QAnimationDriver::start();
    ticks_.start(16, Qt::PreciseTimer, this);
  }
  void stop() override {
    ticks_.stop();
    QAnimationDriver::stop();
  }
  void timerEvent(QTimerEvent* e) override {
    if (e->timerId() == ticks_.timerId()) advance();
    else QAnimationDriver::timerEvent(e);
  }

 private:
  qint64 now() const { return held_ ? heldAt_ : wall_.elapsed() - offset_; }
  QElapsedTimer wall_;
  QBasicTimer ticks_;
  qint64 offset_ = 0, heldAt_ = 0, startedAt_ = 0;
  bool held_ = false;
};

// Whether an animation of QML runs, and whether it loops for ever (itself or a group it is in).
bool quickAnimationRuns(QObject* o) { return o->property("running").toBool() && !o->property("paused").toBool(); }
bool loopsForever(QObject* o) {
  for (; o && o->inherits("QQuickAbstractAnimation"); o = o->parent())
    if (o->property("loops").toInt() < 0) return true;
  return false;
}

// Whether a behaviour's property has reached the value it moves to: colours to the 8 bits a
// channel shows, numbers to a millionth (an animation's last step lands on its end by
// arithmetic, not always to the last bit).
bool reached(const QVariant& now, const QVariant& target) {
  const int type = target.metaType().id();
  if (type == QMetaType::QColor) return now.value<QColor>().rgba() == target.value<QColor>().rgba();
  bool a = false, b = false;
  const double x = now.toDouble(&a), y = target.toDouble(&b);
  if (a && b && type != QMetaType::QString) return std::abs(x - y) <= 1e-6 * std::max(1.0, std::abs(y));
  return now == target;
}

// What still moves in the window: the first thing found, or an empty text when the scene is
// still. Looked at: the animations, transitions and behaviours of QML, C++ animations among the
// objects, lists and flickables on the move, stack views in a transition, and the animation
// clock itself (an animation outside the object tree, such as a list's own moves, keeps it
// running when no endless animation explains it).
QString somethingMoves(QQuickWindow* w, const QAnimationDriver* clock) {
  QSet<QObject*> seen;
  std::vector<QObject*> objects;
  const auto collect = [&](QObject* root) {
    if (!root || seen.contains(root)) return;
    seen.insert(root);
    objects.push_back(root);
    for (QObject* c : root->findChildren<QObject*>())
      if (!seen.contains(c)) {
        seen.insert(c);
        objects.push_back(c);
      }
  };
  collect(w);
  forEachItem(w, collect);
  const auto named = [](const char* what, QObject* o) {
    QString where;
    for (QObject* p = o; p && where.isEmpty(); p = p->parent()) where = p->objectName();
    return QString(what) + " (" + o->metaObject()->className() + (where.isEmpty() ? "" : " in " + where) + ")";
  };
  bool endless = false;
  for (QObject* o : objects) {
    if (o->inherits("QQuickAbstractAnimation")) {
      if (!quickAnimationRuns(o)) continue;
      // Endless animations, and ambient ones (restarted by every fresh sample of a live
      // figure), move for as long as the page is shown: the scene is still without them.
      if (loopsForever(o) || o->property("ambient").toBool()) endless = true;
      else return named("an animation", o);
    } else if (o->inherits("QQuickFrameAnimation") || o->inherits("QQuickAnimatedSprite")) {
      if (quickAnimationRuns(o)) endless = true;  // they run until stopped
    } else if (o->inherits("QQuickTransition")) {
      if (o->property("running").toBool()) return named("a transition", o);
    } else if (o->inherits("QQuickBehavior")) {
      if (!o->property("enabled").toBool()) continue;
      const QVariant target = o->property("targetValue");
      const auto prop = o->property("targetProperty").value<QQmlProperty>();
      if (target.isValid() && prop.isValid() && !reached(prop.read(), target))
        return named("a behaviour", o) + " of " + prop.name() + " at " + prop.read().toString() + " for " + target.toString();
    } else if (auto* a = qobject_cast<QAbstractAnimation*>(o)) {
      if (a->state() != QAbstractAnimation::Running) continue;
      if (a->loopCount() < 0) endless = true;
      else return named("an animation", o);
    } else if (o->inherits("QQuickFlickable") || o->inherits("QQuickPathView")) {
      if (o->property("moving").toBool()) return named("a list on the move", o);
    } else if (o->inherits("QQuickStackView")) {
      if (o->property("busy").toBool()) return named("a page transition", o);
    }
  }
  if (clock && clock->isRunning() && !endless) return "the animation clock";
  return {};
}

// The first shown loader that is still loading its item (its name), or an empty text.
QString loadingPage(QQuickWindow* w) {
  constexpr int loadingStatus = 2;  // Loader.Loading
  QString found;
  forEachItem(w, [&found](QQuickItem* it) {
    if (found.isEmpty() && it->isVisible() && it->inherits("QQuickLoader") && it->property("status").toInt() == loadingStatus)
      found = it->objectName().isEmpty() ? QString("(unnamed)") : it->objectName();
  });
  return found;
}

std::int64_t wallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The window's frames from the start of a run: how many were drawn and when the first was
// (microseconds since the epoch); for the shown_at step, the object and text it waits for,
// whether the scene of the frame being drawn showed them and the frame that first did. Frames
// may be drawn on a render thread: the scene is read while it is synchronised, with the UI
// thread blocked, and what the frame's end reads is atomic.
struct FrameWatch {
  std::atomic<std::int64_t> firstUs{0};
  std::atomic<int> count{0};
  QString object, text;  // set before watching is
  QPointer<QQuickItem> item;
  std::atomic<bool> watching{false}, syncShowed{false};
  std::atomic<std::int64_t> shownUs{0};
  std::atomic<int> shownFrame{0};
};

struct Run {
  QQuickWindow* window;
  QJsonArray steps;
  TestDriveHooks hooks;
  std::function<void(int)> done;
  int index = 0;
  int rc = 0;
  // A drag in progress: its moves, one per turn of the event loop.
  int dragMove = -1;
  QPointF dragFrom;
  QElapsedTimer waitClock;
  bool waiting = false;
  DriveAnimationClock* animationClock = nullptr;
  // The settle step: a frame drawn since the scene was last seen still.
  bool settledFrame = false;
  QMetaObject::Connection frameWatch;
  // The window's frames from the start of the run (see FrameWatch).
  std::shared_ptr<FrameWatch> frames = std::make_shared<FrameWatch>();
  QMetaObject::Connection syncWatch, swapWatch;

  ~Run() {
    QObject::disconnect(syncWatch);
    QObject::disconnect(swapWatch);
  }
  void watchFrames() {
    QQuickWindow* w = window;
    syncWatch = QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [w, f = frames] {
      if (!f->watching || f->shownUs) return;
      if (!f->item) f->item = findItem(w, f->object);
      f->syncShowed = f->item && f->item->isVisible() && f->item->property("text").toString() == f->text;
    }, Qt::DirectConnection);
    swapWatch = QObject::connect(window, &QQuickWindow::frameSwapped, window, [f = frames] {
      const std::int64_t now = wallUs();
      const int n = ++f->count;
      if (n == 1) f->firstUs = now;
      if (f->watching && f->syncShowed && !f->shownUs) {
        f->shownFrame = n;
        f->shownUs = now;
      }
    }, Qt::DirectConnection);
  }

  DriveAnimationClock* clock() {
    if (!animationClock) {
      animationClock = new DriveAnimationClock(window);
      animationClock->install();
    }
    return animationClock;
  }

  void fail(const QString& why) {
    logError("[TestDrive] step " + std::to_string(index + 1) + " failed: " + why.toStdString());
    rc = 1;
  }
  void next(int delayMs = 0) {
    QTimer::singleShot(delayMs, window, [this] { step(); });
  }
  void step() {
    if (index >= steps.size()) {
      auto d = done;
      const int code = rc;
      delete this;
      d(code);
      return;
    }
    const QJsonObject s = steps[index].toObject();
    // A step on an item waits, up to 20 s, until the item is shown: a page or a sheet still on
    // its way is not the step's failure, however slow the machine.
    const QString target = s.contains("click")        ? s["click"].toString()
                           : s.contains("hover")      ? s["hover"].toString()
                           : s.contains("scroll_to")  ? s["scroll_to"].toString()
                           : s.contains("long_press") ? s["long_press"].toString()
                           : s.contains("drag")       ? s["drag"].toObject()["object"].toString()
                           : s.contains("key")        ? s["object"].toString()
                                                      : QString();
    if (!target.isEmpty() && dragMove < 0) {
      if (!waiting) {
        waiting = true;
        waitClock.start();
      }
      if (!findItem(window, target) && waitClock.elapsed() < 20000) return next(50);
      waiting = false;
    }
    if (s.contains("click")) {
      QQuickItem* item = findItem(window, s["click"].toString());
      if (!item) fail("no item " + s["click"].toString());
      else {
        // "at": [x, y] clicks there in the item's own coordinates, else at its centre.
        const QJsonArray at = s["at"].toArray();
        const QPointF local = at.size() == 2 ? QPointF(at[0].toDouble(), at[1].toDouble())
                                             : QPointF(item->width() / 2, item->height() / 2);
        const QPointF c = item->mapToScene(local);
        // "button": "right" clicks with the secondary button.
        const Qt::MouseButton b = s["button"].toString() == "right" ? Qt::RightButton : Qt::LeftButton;
        sendMouse(window, QEvent::MouseButtonPress, c, b, b);
        sendMouse(window, QEvent::MouseButtonRelease, c, b, Qt::NoButton);
      }
    } else if (s.contains("drag")) {
      // {"drag": {"object": name, "dx": x, "dy": y, "ms": duration, "moves": n}}: a press on the
      // item's centre, n moves over the duration (the events carry their times, so handlers
      // see the speed) and a release at the end.
      const QJsonObject d = s["drag"].toObject();
      const int moves = std::max(1, d["moves"].toInt(12));
      const int ms = std::max(moves, d["ms"].toInt(300));
      const QPointF delta(d["dx"].toDouble(), d["dy"].toDouble());
      auto send = [this](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        sendMouse(window, type, at, button, buttons);
      };
      if (dragMove < 0) {
        QQuickItem* item = findItem(window, d["object"].toString());
        if (!item) {
          fail("no item " + d["object"].toString());
        } else {
          dragFrom = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
          send(QEvent::MouseButtonPress, dragFrom, Qt::LeftButton, Qt::LeftButton);
          dragMove = 0;
          return next(ms / moves);
        }
      } else if (dragMove < moves) {
        ++dragMove;
        send(QEvent::MouseMove, dragFrom + delta * (double(dragMove) / moves), Qt::NoButton, Qt::LeftButton);
        return next(ms / moves);
      } else {
        send(QEvent::MouseButtonRelease, dragFrom + delta, Qt::LeftButton, Qt::NoButton);
        dragMove = -1;
      }
    } else if (s.contains("long_press")) {
      // {"long_press": objectName}: the button held down on the item's centre for 900 ms.
      if (dragMove < 0) {
        QQuickItem* item = findItem(window, s["long_press"].toString());
        if (!item) {
          fail("no item " + s["long_press"].toString());
        } else {
          dragFrom = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
          sendMouse(window, QEvent::MouseButtonPress, dragFrom, Qt::LeftButton, Qt::LeftButton);
          dragMove = 0;
          return next(900);
        }
      } else {
        sendMouse(window, QEvent::MouseButtonRelease, dragFrom, Qt::LeftButton, Qt::NoButton);
        dragMove = -1;
      }
    } else if (s.contains("hover")) {
      // The pointer moves onto the item's centre (no button).
      QQuickItem* item = findItem(window, s["hover"].toString());
      if (!item) fail("no item " + s["hover"].toString());
      else {
        const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        sendMouse(window, QEvent::MouseMove, c, Qt::NoButton, Qt::NoButton);
      }
    } else if (s.contains("scroll_to")) {
      // As a user scrolls: the nearest list around the item moves until the item is in view.
      QQuickItem* item = findItem(window, s["scroll_to"].toString());
      if (!item) fail("no item " + s["scroll_to"].toString());
      for (QQuickItem* p = item ? item->parentItem() : nullptr; p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable")) continue;
        auto* content = p->property("contentItem").value<QQuickItem*>();
        if (!content) break;
        const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
        const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
        p->setProperty("contentY", std::clamp<qreal>(top - 40, 0, maxY));
        break;
      }
    } else if (s.contains("key")) {
      const QString k = s["key"].toString();
      int key = k == "Return" ? Qt::Key_Return : k == "Escape" ? Qt::Key_Escape : k == "Down" ? Qt::Key_Down
                : k == "Up" ? Qt::Key_Up : k == "Left" ? Qt::Key_Left : k == "Right" ? Qt::Key_Right
                : k == "Back" ? Qt::Key_Back : k == "Space" ? Qt::Key_Space : k == "Select" ? Qt::Key_Select
                : k == "Backspace" ? Qt::Key_Backspace : 0;
      Qt::KeyboardModifiers mods;
      for (const auto& m : s["modifiers"].toString().split('+', Qt::SkipEmptyParts))
        mods |= m == "Alt" ? Qt::AltModifier : m == "Ctrl" ? Qt::ControlModifier : m == "Shift" ? Qt::ShiftModifier
                : m == "Meta" ? Qt::MetaModifier : Qt::NoModifier;
      // A letter with a modifier is a shortcut (Ctrl+K): sent as the key, not as typed text.
      if (!key && mods && k.size() == 1 && k[0] >= 'A' && k[0] <= 'Z') key = Qt::Key_A + (k[0].unicode() - 'A');
      if (auto* item = s.contains("object") ? findItem(window, s["object"].toString()) : nullptr) item->forceActiveFocus();
      // "repeat": n auto-repeated presses after the first, as a key held down gives them;
      // "phase": "down" or "up" sends only that half (a hold measured in time).
      const QString phase = s["phase"].toString();
      // A press with a modifier (Ctrl+K) goes to the window's shortcuts first, as the platform's
      // key events do (an event sent straight to the window skips them): a press a shortcut takes
      // goes no further.
      if (phase != "up" && mods && qt_sendShortcutOverrideEvent(window, 0, key, mods, key ? QString() : k)) {
        // taken by a shortcut
      } else if (phase != "up") {
        QKeyEvent press(QEvent::KeyPress, key, mods, key ? QString() : k);
        QCoreApplication::sendEvent(window, &press);
        for (int i = 0; i < s["repeat"].toInt(0); ++i) {
          QKeyEvent again(QEvent::KeyPress, key, mods, key ? QString() : k, true);
          QCoreApplication::sendEvent(window, &again);
        }
      }
      if (phase != "down") {
        QKeyEvent release(QEvent::KeyRelease, key, mods, key ? QString() : k);
        QCoreApplication::sendEvent(window, &release);
      }
    } else if (s.contains("wait_text")) {
      const QJsonObject w = s["wait_text"].toObject();
      if (!waiting) {
        waiting = true;
        waitClock.start();
      }
      QQuickItem* item = findItem(window, w["object"].toString());
      // "property" waits on another property than the text (a list's count, a pager's page).
      const char* prop = w.contains("property") ? nullptr : "text";
      const QByteArray propName = w["property"].toString().toUtf8();
      const auto shown = [&] { return item ? item->property(prop ? prop : propName.constData()).toString() : QString("<none>"); };
      const bool byPattern = w.contains("matches");
      const QRegularExpression pattern(QRegularExpression::anchoredPattern(w["matches"].toString()));
      const bool bad = byPattern && !pattern.isValid();
      const bool ok = !bad && item && (byPattern ? pattern.match(shown()).hasMatch() : shown() == w["text"].toString());
      if (!ok && !bad && waitClock.elapsed() < w["timeout_ms"].toInt(10000)) return next(50);
      waiting = false;
      if (bad)
        fail("\"matches\" is not a regular expression: " + pattern.errorString());
      else if (!ok)
        fail("\"" + w["object"].toString() + "\" shows \"" + shown() + "\", not " +
             (byPattern ? "a match of \"" + w["matches"].toString() + "\"" : "\"" + w["text"].toString() + "\""));
    } else if (s.contains("wait_location")) {
      // A route followed: its page shown at the route's own location (a page that leads on at
      // once, such as the splash, is waited past), with its loader done.
      const QJsonObject w = s["wait_location"].toObject();
      if (!waiting) {
        waiting = true;
        waitClock.start();
      }
      const QString want = w["location"].toString(), at = hooks.location ? hooks.location() : QString();
      const QString loading = loadingPage(window);
      const bool ok = at == want && loading.isEmpty();
      if (!ok && waitClock.elapsed() < w["timeout_ms"].toInt(10000)) return next(20);
      waiting = false;
      if (!ok)
        fail(at != want ? "App is at \"" + at + "\", not \"" + want + "\""
                        : "the loader " + loading + " is still loading at \"" + want + "\"");
    } else if (s.contains("wait_count")) {
      // A sheet or a toast that goes with an animation, a list that fills: waits until that many
      // objects of the name are shown (0: none is).
      const QJsonObject w = s["wait_count"].toObject();
      if (!waiting) {
        waiting = true;
        waitClock.start();
      }
      const int want = w["count"].toInt(0), shown = countShown(window, w["object"].toString());
      if (shown != want && waitClock.elapsed() < w["timeout_ms"].toInt(10000)) return next(50);
      waiting = false;
      if (shown != want)
        fail(QString::number(shown) + " objects \"" + w["object"].toString() + "\" shown, not " + QString::number(want));
    } else if (s.contains("wait_file")) {
      // Another program (a script fetching through the tunnel, say) says it is done by
      // creating a file.
      const QJsonObject w = s["wait_file"].toObject();
      if (!waiting) {
        waiting = true;
        waitClock.start();
      }
      const bool ok = QFile::exists(w["path"].toString());
      if (!ok && waitClock.elapsed() < w["timeout_ms"].toInt(10000)) return next(50);
      waiting = false;
      if (!ok) fail("no file " + w["path"].toString());
    } else if (s.contains("host_call")) {
      const QJsonObject c = s["host_call"].toObject();
      if (hooks.hostCall)
        hooks.hostCall(c["method"].toString(), QJsonDocument(QJsonArray{c["args"]}).toJson(QJsonDocument::Compact),
                       c["reply_file"].toString());
    } else if (s.contains("link")) {
      if (hooks.link) hooks.link(s["link"].toString());
    } else if (s.contains("app_state")) {
      // The application leaving ("suspended", "hidden") or coming back to ("active") the
      // foreground, as the window system announces it.
      const QString st = s["app_state"].toString();
      emit qGuiApp->applicationStateChanged(st == "active"   ? Qt::ApplicationActive
                                            : st == "hidden" ? Qt::ApplicationHidden
                                                             : Qt::ApplicationSuspended);
    } else if (s.contains("animation_clock")) {
      // "hold" stops the animations' clock, a number moves a held clock on by that many
      // milliseconds, "run" lets it follow the wall clock again.
      const QJsonValue v = s["animation_clock"];
      clock();
      if (v.toString() == "hold") animationClock->hold();
      else if (v.toString() == "run") animationClock->run();
      else if (v.isDouble() && v.toInt(-1) >= 0 && animationClock->held()) animationClock->step(v.toInt());
      else fail("\"animation_clock\" is \"hold\", \"run\" or a step in milliseconds of a held clock");
    } else if (s.contains("settle")) {
      // Until nothing moves in the window and a frame was drawn since: what a screenshot or a
      // read of the tree then sees stays. A held animation clock never lets the scene settle.
      const int timeout = s["settle"].toObject()["timeout_ms"].toInt(10000);
      if (!waiting) {
        waiting = true;
        waitClock.start();
        settledFrame = false;
      }
      const QString moving = somethingMoves(window, clock());
      if (!moving.isEmpty()) {
        settledFrame = false;
        QObject::disconnect(frameWatch);
      } else if (!settledFrame && !frameWatch) {
        frameWatch = QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
          QObject::disconnect(frameWatch);
          frameWatch = {};
          settledFrame = true;
        });
        window->update();
      }
      // A window that is not shown draws no frame: still is enough.
      const bool done = moving.isEmpty() && (settledFrame || !window->isExposed());
      if (!done && waitClock.elapsed() < timeout) return next(20);
      waiting = false;
      QObject::disconnect(frameWatch);
      frameWatch = {};
      if (!done)
        fail("the scene did not settle in " + QString::number(timeout) + " ms: " +
             (moving.isEmpty() ? QString("no frame was drawn") : moving + " moves"));
    } else if (s.contains("shown_at")) {
      const QJsonObject w = s["shown_at"].toObject();
      FrameWatch& f = *frames;
      if (!waiting) {
        waiting = true;
        waitClock.start();
        f.object = w["object"].toString();
        f.text = w["text"].toString();
        f.watching = true;
        window->update();
      }
      if (!f.shownUs && waitClock.elapsed() < w["timeout_ms"].toInt(60000)) return next(10);
      waiting = false;
      f.watching = false;
      if (!f.shownUs) {
        fail("no frame showed \"" + f.text + "\" in \"" + f.object + "\"");
      } else {
        QFile out(w["path"].toString());
        const QJsonObject times{{"first_frame_us", static_cast<double>(f.firstUs.load())},
                                {"shown_us", static_cast<double>(f.shownUs.load())},
                                {"shown_frame", f.shownFrame.load()}};
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(QJsonDocument(times).toJson(QJsonDocument::Compact)) < 0)
          fail("times " + w["path"].toString());
      }
    } else if (s.contains("sleep_ms")) {
      ++index;
      return next(s["sleep_ms"].toInt());
    } else if (s.contains("screenshot")) {
      const QImage img = window->grabWindow();
      if (img.isNull() || !img.save(s["screenshot"].toString(), "PNG")) fail("screenshot " + s["screenshot"].toString());
    } else if (s.contains("tree")) {
      if (!hooks.writeTree || !hooks.writeTree(s["tree"].toString())) fail("object tree " + s["tree"].toString());
    } else if (s.contains("hooks")) {
      if (!hooks.writeHooks || !hooks.writeHooks(s["hooks"].toString())) fail("hooks " + s["hooks"].toString());
    } else if (s.contains("providers")) {
      if (!hooks.resolveProviders || !hooks.resolveProviders(s["providers"].toString()))
        fail("providers " + s["providers"].toString());
    } else {
      fail("unknown step " + QString::fromUtf8(QJsonDocument(s).toJson(QJsonDocument::Compact)));
    }
    ++index;
    next(30);
  }
};

}  // namespace

bool startTestDrive(QQuickWindow* window, const QString& stepsPath, TestDriveHooks hooks,
                    std::function<void(int)> done, QString* error) {
  QFile f(stepsPath);
  if (!f.open(QIODevice::ReadOnly)) {
    if (error) *error = "cannot read " + stepsPath;
    return false;
  }
  QJsonParseError pe{};
  const auto doc = QJsonDocument::fromJson(f.readAll(), &pe);
  if (!doc.isArray()) {
    if (error) *error = "the steps are not a JSON list: " + pe.errorString();
    return false;
  }
  auto* run = new Run{window, doc.array(), std::move(hooks), std::move(done)};
  run->watchFrames();
  run->next(0);
  return true;
}

}  // namespace tavo::ui::bridges

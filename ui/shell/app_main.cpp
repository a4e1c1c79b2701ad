// App's entry points: start-up on the calling thread, and the thread-safe handlers the host
// calls into.
#include <QCoreApplication>
#include <QDir>
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QTextLayout>
#include <QGuiApplication>
#include <QPalette>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <exception>
#include <map>
#include <vector>
#include <mutex>
#include <utility>

#include "lib/methodcodec/json.hpp"
#include "ui/shell/app_abi.h"
#include "ui/account/qt/account_bridge.hpp"
#include "ui/account/qt/invite_bridge.hpp"
#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/bridges/qt/window_scope.hpp"
#include "ui/bridges/qt/console_pane_state.hpp"
#include "ui/bridges/qt/screen_providers.hpp"
#include "ui/bridges/qt/test_drive.hpp"
#include "ui/diagnostics/qt/diagnostics_types.hpp"
#include "ui/home/qt/home_page.hpp"
#include "ui/home/qt/home_sheet_model.hpp"
#include <thread>
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/home/qt/home_types.hpp"
#include "ui/home/regions/qt/node_sheet.hpp"
#include "ui/home/regions/qt/region_probes.hpp"
#include "ui/home/regions/qt/region_selector.hpp"
#include "ui/skeins/qt/app_library.hpp"
#include "ui/skeins/qt/request_page_model.hpp"
#include "ui/skeins/qt/tv_apps_model.hpp"
#include "ui/skeins/qt/tv_lanes_model.hpp"
#include "ui/settings/desktop/qt/desktop_types.hpp"
#include "ui/settings/desktop/qt/tray_host.hpp"
#include "ui/settings/qt/vpn_permission_pages.hpp"
#include "ui/settings/qt/settings_state.hpp"
#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/kit/qt/kit_types.hpp"
#include "ui/kit/qt/kit_items.hpp"
#include "ui/kit/qt/highlight_mode.hpp"
#include "ui/kit/qt/tv_arrow_keys.hpp"
#include "ui/shell/router.hpp"
#include "ui/shell/redaction.hpp"

namespace mc = tavo::methodcodec;
using namespace tavo::ui;

namespace {

// The test scene named by TAVO_UI_SCENE: a relative .qml path of letters, digits, '_' and '/',
// without "..", or "" for none.
QString sceneOverrideFromEnv() {
  const char* v = std::getenv("TAVO_UI_SCENE");
  if (!v) return {};
  const std::string s(v);
  if (s.empty() || s.size() > 96 || s.find("..") != std::string::npos || s.front() == '/' ||
      s.size() < 5 || s.compare(s.size() - 4, 4, ".qml") != 0)
    return {};
  for (char c : s.substr(0, s.size() - 4))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/')) return {};
  return QString::fromStdString(s);
}

// Exceptions must never cross Qt's event loop: every event App handles goes through here.
// A widgets application, for the tray icon and its menu.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      logError("[main] runZonedGuarded", e.what());
    } catch (...) {
      logError("[main] runZonedGuarded", "unknown error");
    }
    return false;
  }
};

// Everything the host-facing handlers touch, behind one lock so that no host or core thread
// reaches App once its shutdown has begun.
struct Gate {
  std::mutex mu;
  bool running = false;
  QObject* loopObject = nullptr;  // lives on App's event loop
  TavoHostApi host{};
  std::uint64_t nextReply = 1;
  std::map<std::uint64_t, std::function<void(std::optional<mc::Bytes>)>> pending;  // UI thread only
  AppShell* shell = nullptr;                                                        // UI thread only
  tavo::ui::bridges::AppBridges* bridges = nullptr;                                 // UI thread only
  bool rootRunning = false;         // UI thread only
  settings::DesktopTray* tray = nullptr;  // UI thread only
  std::vector<QString> earlyLinks;  // links that arrived before the root view: UI thread only
  std::vector<NetworkStatusInfo> earlyNetworkStatus;  // reports that arrived before the shell: UI thread only
  // Host calls that arrive while App is still starting (before its router exists) wait here
  // and are answered once it does: UI thread only.
  bool holdHostCalls = false;
  std::vector<std::function<void()>> earlyHostCalls;
};
Gate& gate() {
  static Gate g;
  return g;
}

// Posts work to App's event loop; false once shutdown has begun.
bool postToApp(std::function<void()> fn) {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  if (!g.running || !g.loopObject) return false;
  QMetaObject::invokeMethod(g.loopObject, [fn = std::move(fn)] { kit::runGuarded(fn); }, Qt::QueuedConnection);
  return true;
}

// UI thread: answers the host calls held during start-up, in order, and stops holding them.
void answerEarlyHostCalls() {
  gate().holdHostCalls = false;
  for (auto& call : std::exchange(gate().earlyHostCalls, {})) call();
}

void onHostReply(void* ctx, const uint8_t* data, size_t len) {
  const auto id = reinterpret_cast<std::uintptr_t>(ctx);
  std::optional<mc::Bytes> bytes;
  if (data && len) bytes = mc::Bytes(data, data + len);
  postToApp([id, bytes = std::move(bytes)]() mutable {
    auto& g = gate();
    auto it = g.pending.find(id);
    if (it == g.pending.end()) return;
    auto cb = std::move(it->second);
    g.pending.erase(it);
    cb(std::move(bytes));
  });
}

// UI thread: sends bytes to the host.
bool sendToHost(const std::string& channel, mc::Bytes bytes, std::function<void(std::optional<mc::Bytes>)> cb) {
  auto& g = gate();
  if (!g.host.send) return false;
  const auto id = g.nextReply++;
  g.pending.emplace(id, std::move(cb));
  const int rc = g.host.send(g.host.host_ctx, channel.c_str(), bytes.data(), bytes.size(), &onHostReply,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
  if (rc != TAVO_APP_OK) {
    g.pending.erase(id);
    return false;
  }
  return true;
}

// UI thread: an operating-system link ("tavo://...") goes to the link service; a location of
// App's own routes is followed by the router.
void followLink(const QString& url, bool initial) {
  auto& g = gate();
  if (url.startsWith("tavo:", Qt::CaseInsensitive) && g.bridges && g.bridges->links()) {
    if (initial) g.bridges->links()->initialLink(url.toStdString());
    else g.bridges->links()->onLink(url.toStdString());
    return;
  }
  if (g.shell) g.shell->handleLink(url);
}

// Host call arguments as JSON (maps with text keys only; bytes and typed lists as lists).
nlohmann::json toJson(const mc::MethodValue& v) { return mc::to_json(v); }

UiVariant variantFrom(const char* s) {
  if (s && std::strcmp(s, "mobile") == 0) return UiVariant::mobile;
  if (s && std::strcmp(s, "tv") == 0) return UiVariant::tv;
  return UiVariant::desktop;
}

std::string envelopeText(const mc::MethodValue& v) {
  if (auto s = v.as_string()) return *s;
  return {};
}

// A picture item: Qt Quick's images and the kit's tinted image.
bool isPicture(const QObject* o) {
  return o->inherits("QQuickImageBase") || o->inherits("tavo::ui::kit::KitTintedImageItem");
}

// The characters of a text that no font draws (the font's families and the system's
// fallbacks): each is shown as an empty box. Formatting marks, controls and spaces draw nothing
// of their own and are left out.
QString undrawnCharacters(const QString& text, const QFont& font) {
  static std::map<std::pair<QString, char32_t>, bool> drawn;
  QString out;
  for (const char32_t c : text.toUcs4()) {
    const auto category = QChar::category(c);
    if (category == QChar::Other_Format || category == QChar::Other_Control || QChar::isSpace(c)) continue;
    auto [it, fresh] = drawn.try_emplace({font.key(), c}, true);
    if (fresh) {
      QTextLayout layout(QString::fromUcs4(&c, 1), font);
      layout.beginLayout();
      QTextLine line = layout.createLine();
      if (line.isValid()) line.setLineWidth(1e6);
      layout.endLayout();
      for (const QGlyphRun& run : layout.glyphRuns())
        for (const quint32 g : run.glyphIndexes()) it->second = it->second && g != 0;
    }
    if (!it->second && !out.contains(QString::fromUcs4(&c, 1))) out += QString::fromUcs4(&c, 1);
  }
  return out;
}

// The kit's faces that no system package ships, bundled in App's resources
// (ui/assets/fonts): one family "Barlow" in the weights the kit sets. A face that does not load
// is logged and its texts fall back to another family.
void loadBundledFonts() {
  const QDir dir(QStringLiteral(":/assets/fonts"));
  for (const QString& file : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
    if (QFontDatabase::addApplicationFont(dir.filePath(file)) < 0)
      logError("[main] loadBundledFonts", ("the font " + file + " did not load").toStdString());
  }
}

bool writeObjectTree(QQuickWindow* window, const AppShell& shell, const QString& path) {
  QJsonArray list;
  // The object tree and the visual item tree: items a Repeater or Loader makes are children
  // of their visual parent only.
  QList<QObject*> objects = window->findChildren<QObject*>();
  QSet<QObject*> seen(objects.begin(), objects.end());
  std::vector<QQuickItem*> stack{window->contentItem()};
  while (!stack.empty()) {
    QQuickItem* it = stack.back();
    stack.pop_back();
    if (!it) continue;
    for (QQuickItem* c : it->childItems()) {
      if (!seen.contains(c)) {
        seen.insert(c);
        objects.append(c);
      }
      stack.push_back(c);
    }
  }
  // Shown texts, named or not, whose markup would be interpreted (rich, styled or guessed):
  // every text of the system is shown as it is.
  QJsonArray markupTexts;
  for (QObject* o : objects) {
    auto* item = qobject_cast<QQuickItem*>(o);
    if (!item || !item->isVisible()) continue;
    const QVariant format = o->property("textFormat");
    if (!format.isValid() || format.toInt() == 0) continue;  // 0: Text.PlainText
    markupTexts.append(QJsonObject{{"objectName", o->objectName()},
                                   {"type", QString::fromLatin1(o->metaObject()->className())},
                                   {"textFormat", format.toInt()},
                                   {"text", o->property("text").toString()}});
  }
  // Where an item sits in the scene ("rect"), the part a person sees ("visibleRect": cut by
  // every clipping ancestor, a scrolled list or a carousel; empty when scrolled out of sight)
  // and, for a text, its ink ("ink": the painted width placed by the effective, mirrored,
  // alignment).
  const auto place = [](QQuickItem* item, QJsonObject& e) {
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    e["rect"] = QJsonArray{r.x(), r.y(), r.width(), r.height()};
    QRectF shown = r;
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
      if (p->clip()) shown &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
    e["visibleRect"] = QJsonArray{shown.x(), shown.y(), shown.width(), shown.height()};
    const QVariant painted = item->property("contentWidth");
    const QVariant align = item->property("effectiveHorizontalAlignment");
    if (item->property("text").isValid() && painted.isValid() && align.isValid()) {
      const double inkWidth = std::min(painted.toDouble(), item->width());
      const int a = align.toInt();
      const double offset = (a & Qt::AlignRight) ? item->width() - inkWidth
                            : (a & Qt::AlignHCenter) ? (item->width() - inkWidth) / 2 : 0;
      const QRectF ink = item->mapRectToScene(QRectF(offset, 0, inkWidth, item->height()));
      e["ink"] = QJsonArray{ink.x(), ink.y(), ink.width(), ink.height()};
    }
  };
  // Every shown text without a name too, so that a check finds texts that run into each other
  // or into a control.
  QJsonArray texts;
  for (QObject* o : objects) {
    auto* item = qobject_cast<QQuickItem*>(o);
    if (!item || !o->objectName().isEmpty() || !item->isVisible() || item->opacity() <= 0) continue;
    const QVariant text = o->property("text");
    if (!text.isValid() || text.toString().isEmpty() || !o->property("effectiveHorizontalAlignment").isValid()) continue;
    bool hidden = false;
    for (QQuickItem* p = item->parentItem(); p && !hidden; p = p->parentItem()) hidden = p->opacity() <= 0;
    if (hidden) continue;
    QJsonObject e{{"text", text.toString()}};
    place(item, e);
    texts.append(e);
  }
  for (QObject* o : objects) {
    if (o->objectName().isEmpty()) continue;
    auto* item = qobject_cast<QQuickItem*>(o);
    if (item && !item->isVisible()) continue;
    QJsonObject e;
    e["objectName"] = o->objectName();
    const QVariant text = o->property("text");
    if (text.isValid()) e["text"] = text.toString();
    const QVariant format = o->property("textFormat");
    if (format.isValid()) e["plainText"] = format.toInt() == 0;
    // A text's weight as drawn (400 regular, 700 bold), so that a check sees a bold title.
    const QVariant font = o->property("font");
    if (text.isValid() && font.metaType().id() == QMetaType::QFont) e["fontWeight"] = font.value<QFont>().weight();
    const QVariant label = o->property("label");
    if (label.isValid()) e["label"] = label.toString();
    if (item) {
      // Where the item sits in the scene and its interactive state, so tests check what a
      // person sees (overlaps, focus, disabled controls).
      place(item, e);
      e["enabled"] = item->isEnabled();
      e["activeFocus"] = item->hasActiveFocus();
      const QVariant checked = o->property("checked");
      if (checked.isValid()) e["checked"] = checked.toBool();
      // The frame an animation player shows, so that a check sees it advance.
      const QVariant frame = o->property("frame");
      if (frame.isValid()) e["frame"] = frame.toInt();
      if (isPicture(o)) {
        e["source"] = o->property("source").toUrl().toString();
        e["imageStatus"] = o->property("status").toInt();
      }
      // A loader's status (Loader.status: 1 is ready, 3 its component failed), so that a check
      // sees a page that did not load rather than an empty one.
      if (o->inherits("QQuickLoader")) e["loaderStatus"] = o->property("status").toInt();
      // A rounded item's corner radius as drawn in the scene (a scaled page's corners scaled),
      // so that a check sees the shape an outline follows.
      bool isNumber = false;
      const double radius = o->property("radius").toDouble(&isNumber);
      if (isNumber && item->width() > 0)
        e["radius"] = radius * item->mapRectToScene(QRectF(0, 0, item->width(), 1)).width() / item->width();
    }
    list.append(e);
  }
  // Every picture shown (the application's own files and the system's), named or not, with its load status
  // (Image.status: 1 is loaded, 3 could not be read), so a check finds one that did not load.
  QJsonArray pictures;
  for (QObject* o : objects) {
    auto* item = qobject_cast<QQuickItem*>(o);
    if (!item || !item->isVisible() || !isPicture(o)) continue;
    const QString source = o->property("source").toUrl().toString();
    if (source.isEmpty()) continue;
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    pictures.append(QJsonObject{{"source", source},
                                {"status", o->property("status").toInt()},
                                {"objectName", o->objectName()},
                                {"rect", QJsonArray{r.x(), r.y(), r.width(), r.height()}}});
  }
  // Every control a person can press (an item that takes a left press, named or not), with
  // the part of it its clipping ancestors show, and whether a press at the centre of that part
  // reaches it (or a control inside it) rather than something lying over it; and every shown
  // text. A check walks the routes with them: controls inside the window, clear of each other
  // and reachable, no text a raw key.
  QJsonArray controls;
  QJsonArray shownTexts;
  auto nameOf = [](QQuickItem* item) {
    QString path;
    for (QQuickItem* a = item; a; a = a->parentItem()) {
      if (!a->objectName().isEmpty()) return a == item ? a->objectName() : a->objectName() + path;
      if (a == item) path = "/" + QString::fromLatin1(item->metaObject()->className());
    }
    return path;
  };
  std::vector<QQuickItem*> walk{window->contentItem()};
  while (!walk.empty()) {
    QQuickItem* item = walk.back();
    walk.pop_back();
    if (!item || !item->isVisible()) continue;
    for (QQuickItem* c : item->childItems()) walk.push_back(c);
    QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    double opacity = 1;
    for (QQuickItem* a = item; a; a = a->parentItem()) {
      opacity *= a->opacity();
      if (a != item && a->clip()) shown &= a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
    }
    if (shown.width() < 1 || shown.height() < 1) continue;
    const QJsonArray rect{shown.x(), shown.y(), shown.width(), shown.height()};
    const QVariant text = item->property("text");
    if (text.metaType().id() == QMetaType::QString && !text.toString().isEmpty() && opacity > 0.01) {
      QJsonObject t{{"text", text.toString()}, {"objectName", nameOf(item)}, {"rect", rect}};
      // A text item's ink, so that a check finds texts drawn over each other.
      if (item->property("effectiveHorizontalAlignment").isValid()) {
        QJsonObject placed;
        place(item, placed);
        if (placed.contains("ink")) t["ink"] = placed["ink"];
      }
      // A plain text's characters that no font draws (rich text is shown through its own
      // markup and is left to the markup check).
      const QVariant font = item->property("font");
      const QVariant format = item->property("textFormat");
      if (font.metaType().id() == QMetaType::QFont && (!format.isValid() || format.toInt() == 0)) {
        const QFont asked = font.value<QFont>();
        const QString undrawn = undrawnCharacters(text.toString(), asked);
        if (!undrawn.isEmpty()) t["undrawn"] = undrawn;
        // The family the text asks for and the face it is drawn in (another family when the
        // one asked for is missing).
        const QFontInfo face(asked);
        t["family"] = asked.family();
        t["weight"] = asked.weight();
        t["face"] = face.family();
        t["faceWeight"] = face.weight();
      }
      shownTexts.append(t);
    }
    if (!item->isEnabled() || !kit::takesPress(item)) continue;
    QQuickItem* hit = kit::pressTargetAt(window->contentItem(), shown.center(), nullptr, false);
    const bool reached = hit && (hit == item || item->isAncestorOf(hit));
    QJsonObject e{{"name", nameOf(item)},
                  {"type", QString::fromLatin1(item->metaObject()->className())},
                  {"rect", rect},
                  {"opacity", opacity},
                  {"reached", reached},
                  {"scroll", item->inherits("QQuickFlickable")},
                  {"masked", item->containmentMask() != nullptr}};
    if (!reached && hit) {
      e["coveredBy"] = nameOf(hit);
      const QRectF h = hit->mapRectToScene(QRectF(0, 0, hit->width(), hit->height()));
      e["coveredRect"] = QJsonArray{h.x(), h.y(), h.width(), h.height()};
    }
    QJsonArray kinds;  // the item's type and the types it is built on, a QML component's included
    for (const QMetaObject* m = item->metaObject(); m; m = m->superClass()) kinds.append(QString::fromLatin1(m->className()));
    e["kinds"] = kinds;
    const QRectF full = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    e["full"] = QJsonArray{full.x(), full.y(), full.width(), full.height()};
    controls.append(e);
  }
  QJsonArray routes;
  for (const auto& spec : buildRouteTable()) routes.append(QString::fromStdString(spec.path));
  QJsonObject doc;
  doc["location"] = shell.location();
  doc["routes"] = routes;
  doc["controls"] = controls;
  // Every shown text, named or not (a text of a control included), with what no font draws.
  doc["shownTexts"] = shownTexts;
  QJsonObject query;
  for (const auto& [k, v] : shell.query()) query[QString::fromStdString(k)] = QString::fromStdString(v);
  doc["query"] = query;
  // The extra value the location was pushed with (null after a plain navigation).
  doc["extra"] = shell.extra() ? QJsonDocument::fromJson(QByteArray::fromStdString("[" + shell.extra()->dump() + "]"))
                                     .array()
                                     .at(0)
                               : QJsonValue(QJsonValue::Null);
  doc["canPop"] = shell.canPop();
  doc["page"] = shell.page();
  doc["route"] = shell.routeName();
  doc["localeTag"] = shell.localeTagText();
  doc["layoutDirection"] = QGuiApplication::layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr";
  doc["objects"] = list;
  doc["markupTexts"] = markupTexts;
  doc["texts"] = texts;
  doc["images"] = pictures;
  // The named providers whose objects exist, in the order they were created.
  QJsonArray providers;
  for (const auto& name : const_cast<AppShell&>(shell).container().creationOrder()) providers.append(QString::fromStdString(name));
  doc["providers"] = providers;
  // The tray's menu as the tray facility last received it (the desktop only).
  if (auto* tray = gate().tray; tray && tray->controller()) {
    const auto menu = settings::trayMenuToJson(tray->controller()->lastMenu().items);
    doc["trayMenu"] = QJsonDocument::fromJson(QByteArray::fromStdString(menu.dump())).object();
    doc["trayBreathing"] = tray->controller()->breathing();
  }
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  f.write(QJsonDocument(doc).toJson());
  return true;
}

// The shell's link to the core's VPN side: the bridges answer once start-up has built them;
// before that nothing reaches the core.
class BridgesCoreLink final : public ShellCoreLink {
 public:
  void join(bridges::AppBridges* b) { bridges_ = b; }
  void applyRoutingServer(VpnRoutingPresence presence, const RoutingFeatures& features) override {
    if (!bridges_) {
      logError("[AppConfigCoordinator] routing features not applied: the VPN bridge is not started");
      return;
    }
    bridges_->applyRoutingServer(presence, features);
  }
  bool notifyCoreNetworkChanged() override { return bridges_ && bridges_->notifyCoreNetworkChanged(); }
  void pushVpnInputs() override {
    if (bridges_) bridges_->pushVpnInputs();
  }

 private:
  bridges::AppBridges* bridges_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int tavo_app_main(const TavoHostApi* host,
                                                                    const TavoAppOptions* options, int argc,
                                                                    char** argv) {
  if (!host || host->abi_version != TAVO_APP_ABI_VERSION || !host->send) return TAVO_APP_BAD_ARGUMENT;
  // Without API hosts nothing starts.
  try {
    apiHostList();
  } catch (const std::logic_error& e) {
    logError("[main] " + std::string(e.what()));
    return TAVO_APP_FAILED;
  }
  try {
    setupLogging();
    static int qargc = 1;
    static char arg0[] = "tavo";
    static char* qargv[] = {arg0, nullptr};
    (void)argc;
    (void)argv;
    GuardedApplication app(qargc, qargv);
    app.setApplicationName("Tavo");
    QObject loop;
    {
      auto& g = gate();
      std::lock_guard lock(g.mu);
      g.host = *host;
      g.loopObject = &loop;
      g.running = true;
      g.holdHostCalls = true;
    }
    TavoAppOptions opts{};
    if (options) opts = *options;
    const UiVariant variant = variantFrom(opts.layout);

    auto gateway = std::make_shared<NativeGateway>(&sendToHost);

    // The host names the private directory for this user's state in its answer to "initial".
    QString stateDir;
    bool haveInitial = false;
    gateway->invoke("initial", mc::MethodValue(), [&](const mc::Envelope& e) {
      haveInitial = true;
      if (e.success) stateDir = QString::fromStdString(envelopeText(e.result));
      else logError("[NativeGateway] initial error: " + e.error_code);
    });
    while (!haveInitial) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (stateDir.isEmpty()) stateDir = QDir::tempPath() + "/tavo-app";
    QDir().mkpath(stateDir);

    auto platform = std::make_shared<JsonFilePrefs>((stateDir + "/preferences.json").toStdString());
    std::shared_ptr<SecureStore> secure = openSecureStore(stateDir.toStdString());
    auto snapshot = preloadPreferences(*platform, *secure);
    if (!snapshot) {
      logError("[main] runZonedGuarded", "preferences could not be loaded");
      answerEarlyHostCalls();
      std::lock_guard lock(gate().mu);
      gate().running = false;
      gate().loopObject = nullptr;
      return TAVO_APP_FAILED;
    }
    auto kv = std::make_shared<KeyValueStore>(std::move(*snapshot), platform, secure);

    BridgesCoreLink coreLink;
    AppShell shell(variant, kv, gateway, coreLink);
    shell.setStateDir(stateDir.toStdString());
    gate().shell = &shell;
    auto& container = shell.container();

    // The core library, loaded by absolute path (beside App, or the host's option): its
    // transport carries every service request; its VPN side starts with the bridge below.
    bridges::AppBridges appBridges(shell, &sendToHost, &postToApp, opts.core_path ? opts.core_path : "");
    gate().bridges = &appBridges;
    coreLink.join(&appBridges);
    // Host network reports wait for the root view.
    appBridges.setNetworkStatusSink([&shell](const NetworkStatusInfo& s) {
      if (gate().rootRunning) shell.container().read(shell.networkMonitorProvider)->onNetworkStatus(s);
      else gate().earlyNetworkStatus.push_back(s);
    });
    appBridges.start();
    answerEarlyHostCalls();
    for (HttpClient* client : {&apiClient(), &downloadClient()}) {
      client->setTransport(shell.coreTransport());
      client->setTranslate([&shell](const std::string& key) { return shell.localisation().translate(key); });
      // The user agent the host names, asked for by the first request that needs it.
      client->setUserAgentLoader([&shell](std::function<void(std::string)> done) {
        shell.gateway().userAgent([done](std::string agent, std::string error) {
          if (!error.empty()) logError("[HttpClient.getUserAgent] Failed to load user-agent: ", error);
          done(std::move(agent));
        });
      });
    }
    apiClient().setCallReport([&shell](const std::string& host, const std::string& name, std::int64_t ms, bool ok) {
      shell.container().read(shell.analyticsReporterProvider)->reportApiCall(host, name, ms, ok);
    });

    container.read(shell.nativeGatewayProvider);
    gateway->setTransportBuildConfig(apiHostList());
    setNetworkLogWriter([gateway](const std::string& line) { gateway->addNetworkLog(line); });
    shell.initLocale(parseLocale(QLocale::system().name().toStdString()));

    // The root view starts only once "closeOtherVpn" has completed.
    bool closed = false;
    gateway->closeOtherVpnOnce([&closed] { closed = true; });
    while (!closed) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The client's version and build number, once, whatever route App starts on: the splash
    // waits for this same answer, and the about pages read it from the store.
    container.read(shell.appConfigCoordinatorProvider)->loadPackageInfo();

    auto uiPrefs = container.read(shell.uiPrefsStoreProvider);
    auto win = buildWindowOptions(uiPrefs->state().desktopSidebarHidden);
    // The phone and TV families start at their own sizes; TAVO_UI_WINDOW=WxH overrides both.
    if (variant == UiVariant::mobile) win.width = 390, win.height = 844;
    if (variant == UiVariant::tv) win.width = 1920, win.height = 1080;
    if (const char* w = std::getenv("TAVO_UI_WINDOW")) {
      int ww = 0, wh = 0;
      if (std::sscanf(w, "%dx%d", &ww, &wh) == 2 && ww >= 200 && wh >= 200 && ww <= 8192 && wh <= 8192)
        win.width = ww, win.height = wh;
    }
    win.minWidth = std::min(win.minWidth, win.width);
    win.minHeight = std::min(win.minHeight, win.height);

    // Outlives the engine: the pane's views let go of it while the engine is torn down.
    bridges::ConsolePaneState consolePane(shell.gateway());
    // The account area: session, sign-out, deletion and the notice presenter.
    account::AccountBridge accountBridge(shell, appBridges);
    // The invitation screens' state, over the account's session.
    account::InviteBridge inviteBridge(shell, accountBridge);
    // The window around the pages: the vertical button bar's inset from the host's geometry,
    // the window's size and its view padding (none on Linux; test builds take one).
    bridges::WindowScope windowScope(appBridges.windowGeometryStore(), shell.layout().toStdString());
#ifdef TAVO_TEST_DRIVE
    if (const char* p = std::getenv("TAVO_UI_VIEW_PADDING")) {
      if (const auto padding = bridges::parseViewPadding(p)) windowScope.setViewPadding(*padding);
      else logWarn(std::string("[main] TAVO_UI_VIEW_PADDING ignored: ") + p);
    }
#endif
    // The focus system's highlight mode, from every input of the application (outlives the engine).
    kit::HighlightMode highlightMode(variant == UiVariant::mobile ? kit::HighlightModeKind::touch
                                                                  : kit::HighlightModeKind::traditional);
    QGuiApplication::instance()->installEventFilter(&highlightMode);
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty("shell", &shell);
    engine.rootContext()->setContextProperty("highlightMode", &highlightMode);
    engine.rootContext()->setContextProperty("vpn", appBridges.state());
    engine.rootContext()->setContextProperty("consolePane", &consolePane);
    engine.rootContext()->setContextProperty("account", &accountBridge);
    account::register_tv_scan_frames(*static_cast<account::TvScanBridge*>(accountBridge.tvScan()), engine);
    register_kit_types(&engine);
    register_home_types(shell, engine);
    register_home_page(shell, appBridges, engine);
    register_home_sheet(shell, appBridges, engine);
    home::regions::register_region_probes(shell, engine, appBridges.transport());
    home::regions::register_region_selector(shell, appBridges, engine);
    home::regions::register_region_node_sheet(shell, appBridges, engine);
    // The root's dialogs ("prompts") first: the app dialogs of the pages below show through them.
    settings::register_desktop_types(shell, engine);
    skeins::register_app_library(shell, appBridges, engine, settings::desktopPrompts(engine)->broker(),
                                 (stateDir + "/app-icons").toStdString());
    skeins::register_request_page(shell, engine);
    skeins::register_tv_apps(shell, appBridges, engine);
    skeins::register_tv_lanes(shell, appBridges, engine);
    diagnostics::register_diagnostics_types(shell, appBridges, engine);
    settings::register_vpn_permission_pages(shell, engine);
    settings::register_settings_state(shell, appBridges, engine);
    account::register_invite_bridge(inviteBridge, engine, settings::desktopPrompts(engine)->broker());
    accountBridge.useDialogs(settings::desktopPrompts(engine)->broker());
    // The home page's start reloads the invitation information.
    if (auto* home = qobject_cast<HomePageModel*>(engine.rootContext()->contextProperty("homePage").value<QObject*>()))
      QObject::connect(home, &HomePageModel::pageStarted, &inviteBridge, [&inviteBridge] { inviteBridge.load(); });
    engine.rootContext()->setContextProperty("windowScope", &windowScope);
    engine.rootContext()->setContextProperty("windowWidth", win.width);
    engine.rootContext()->setContextProperty("windowHeight", win.height);
    engine.rootContext()->setContextProperty("windowMinWidth", win.minWidth);
    engine.rootContext()->setContextProperty("windowMinHeight", win.minHeight);
    // Test scenes (the kit gallery and the like) shown in place of the routed page:
    // TAVO_UI_SCENE names a QML file under qrc:/qml/ ("kit/KitGallery.qml").
    engine.rootContext()->setContextProperty("sceneOverride", sceneOverrideFromEnv());
    // The page "/home" shows in this layout, by the route table: the root view prepares it while
    // the splash is up.
    {
      const auto home = matchLocation("/home", variant);
      engine.rootContext()->setContextProperty("homePageName", QString::fromStdString(home.spec ? home.page : std::string()));
    }
    // The application's layout direction follows the language: the window mirrors its pages
    // (Qt.application.layoutDirection) and texts without an alignment of their own follow it.
    const auto applyDirection = [&shell] {
      QGuiApplication::setLayoutDirection(isRightToLeft(shell.localisation().currentOrEnglish()) ? Qt::RightToLeft
                                                                                                  : Qt::LeftToRight);
    };
    applyDirection();
    QObject::connect(&shell, &AppShell::textsChanged, &shell, applyDirection);
    // The kit's faces that no system package ships (Barlow), from App's resources.
    loadBundledFonts();
    // Every text is set in the kit's face, also where a page shows Markdown or rich text.
    QFont font = QGuiApplication::font();
    font.setFamily(QStringLiteral("Inter"));
    QGuiApplication::setFont(font);
    // Links of Markdown and rich texts without a colour of their own in the kit's accent green
    // (Theme.accent), not the platform's blue.
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Link, QColor::fromRgbF(0.086f, 0.741f, 0.549f));
    QGuiApplication::setPalette(palette);
    shell.go(QString::fromUtf8(opts.initial_location ? opts.initial_location : "/splash"));
    engine.load(QUrl("qrc:/qml/Main.qml"));
    // Links that arrived during start-up are followed once the root view runs, in order.
    QTimer::singleShot(0, &shell, [&shell] {
      gate().rootRunning = true;
      auto links = std::move(gate().earlyLinks);
      gate().earlyLinks.clear();
      for (const auto& l : links) followLink(l, true);
      // After the root view runs: the locale signals, gathered once, then the core's inputs
      // carry them.
      shell.gateway().loadLocaleSignalsOnce(parseLocale(QLocale::system().name().toStdString()), [] {
        if (auto* b = gate().bridges) b->pushVpnInputs();
      });
      for (const auto& status : std::exchange(gate().earlyNetworkStatus, {}))
        shell.container().read(shell.networkMonitorProvider)->onNetworkStatus(status);
    });
    if (engine.rootObjects().isEmpty()) {
      logError("[main] runZonedGuarded", "the root view did not load");
      std::lock_guard lock(gate().mu);
      gate().running = false;
      gate().loopObject = nullptr;
      gate().shell = nullptr;
      gate().bridges = nullptr;
      coreLink.join(nullptr);
      appBridges.shutdown();
      return TAVO_APP_FAILED;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    appBridges.attachWindow(window);
    windowScope.setWindow(window);
    // The remote's left and right keys follow a mirrored layout (owned by the window).
    if (shell.layout() == "tv") new kit::TvArrowKeys(window);
    // The named providers of the screen areas' objects, and the catalogue of every provider.
    bridges::ScreenProviders screenProviders(
        {&shell, &appBridges, &accountBridge, &inviteBridge, &engine, nullptr});
    auto* controls = settings::desktopWindowControls(engine);
    if (controls) controls->setWindow(window);
    // The desktop's tray icon and menu, once the window coordinator runs after the first frame
    // (window-only where the desktop has no tray): closing the window hides it from then on.
    std::unique_ptr<settings::DesktopTray> tray;
    shell.startTray = [&tray, &shell, &appBridges, &screenProviders, window, controls, variant] {
      if (variant != UiVariant::desktop || tray || !window) return;
      tray = std::make_unique<settings::DesktopTray>(shell, appBridges, window);
      gate().tray = tray.get();
      screenProviders.declareTray(tray.get());
      if (controls) controls->setHideOnClose(tray->facility()->available());
    };
    // The root view's prompts.
    std::function<void()> dismissPrompt;
    if (auto* prompts = settings::desktopPrompts(engine)) {
      prompts->setRootMounted(true);
      auto* broker = &prompts->broker();
      shell.rootDialogOpen = [broker] { return broker->waiting() > 0; };
      appBridges.setPrompts([broker](auto answer) { return broker->showVpnConfigPrompt(std::move(answer)); },
                            [broker](bridges::ApprovalRequest r) { return broker->showSystemExtensionApprovalPrompt(std::move(r)); },
                            [broker] { broker->closeApprovalPrompt(); });
      // A dismissal on the UI event bus closes the VPN-configuration or approval prompt shown.
      dismissPrompt = [broker] {
        const auto shown = broker->shown();
        if (shown && (shown->kind == "vpnConfig" || shown->kind == "approval")) broker->answer(shown->id, false);
      };
    }
    // The notices of the UI event bus (those that waited for the root view too) go to the
    // account area's presenter: toasts with the notice table's kinds, times and parameters.
    accountBridge.presentNotices(std::move(dismissPrompt));
    // After the first frame: the long-lived coordinators.
    if (window) {
      auto conn = std::make_shared<QMetaObject::Connection>();
      *conn = QObject::connect(window, &QQuickWindow::frameSwapped, &shell, [conn, &shell] {
        QObject::disconnect(*conn);
        QTimer::singleShot(0, &shell, [&shell] { shell.startCoordinators(); });
      });
    }
    int rc = 0;
    std::vector<std::thread> driveThreads;
#ifdef TAVO_TEST_DRIVE
    if (opts.steps_path && window) {
      bridges::TestDriveHooks hooks;
      // Incoming host calls arrive as from the host: on a thread of their own.
      hooks.hostCall = [&driveThreads](const QString& method, const QByteArray& argsJson, const QString& replyPath) {
        const auto args = nlohmann::json::parse(argsJson.toStdString(), nullptr, false);
        auto bytes = mc::encode_method_call(
            method.toStdString(),
            mc::from_json(args.is_array() && !args.empty() ? args[0] : nlohmann::json()).value_or(mc::MethodValue()));
        driveThreads.emplace_back([bytes = std::move(bytes), path = replyPath.toStdString()] {
          // The answer's envelope, one JSON line per answer App gives (the call's reply
          // function outlives the run: App may answer after the steps ended).
          static std::mutex replyMu;
          static std::deque<std::string> paths;  // kept for the process: a late answer finds its path
          std::string* ctx = nullptr;
          if (!path.empty()) {
            std::lock_guard lock(replyMu);
            ctx = &paths.emplace_back(path);
          }
          tavo_app_handle_message(
              "method.main", bytes.data(), bytes.size(),
              [](void* c, const uint8_t* data, size_t len) {
                if (!c) return;
                const auto* where = static_cast<std::string*>(c);
                nlohmann::json line;
                auto env = mc::decode_envelope(mc::Bytes(data, data + len));
                if (!env) {
                  line = {{"undecodable", true}};
                } else {
                  line = {{"success", env.value->success}, {"error_code", env.value->error_code},
                          {"error_message", env.value->error_message.value_or("")}};
                }
                std::lock_guard lock(replyMu);
                std::ofstream(*where, std::ios::app) << line.dump() << "\n";
              },
              ctx);
        });
      };
      hooks.link = [](const QString& url) { followLink(url, false); };
      hooks.location = [&shell] { return shell.location(); };
      hooks.writeTree = [window, &shell](const QString& path) { return writeObjectTree(window, shell, path); };
      hooks.writeHooks = [&shell, &appBridges, &accountBridge](const QString& path) {
        QJsonObject doc;
        auto add = [&doc](const auto& report) {
          for (const auto& [name, unset] : report) {
            QJsonArray list;
            for (const auto& hook : unset) list.append(QString::fromStdString(hook));
            doc[QString::fromStdString(name)] = list;
          }
        };
        add(shell.unsetHookReport());
        add(appBridges.unsetHookReport());
        add(bridges::AppBridges::HookReport{{"AccountBridge", accountBridge.unsetHooks()}});
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        f.write(QJsonDocument(doc).toJson());
        return true;
      };
      hooks.resolveProviders = [&shell](const QString& path) {
        auto& c = shell.container();
        QJsonArray declared, unresolved;
        for (const auto& name : c.declaredNames()) {
          declared.append(QString::fromStdString(name));
          bool ok = false;
          try {
            ok = c.resolve(name);
          } catch (const std::exception& e) {
            logError("[TestDrive] provider " + name, e.what());
          }
          if (!ok) unresolved.append(QString::fromStdString(name));
        }
        QJsonObject doc;
        doc["declared"] = declared;
        doc["unresolved"] = unresolved;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        f.write(QJsonDocument(doc).toJson());
        return true;
      };
      QString error;
      if (!bridges::startTestDrive(window, QString::fromUtf8(opts.steps_path), std::move(hooks),
                                   [&rc](int code) {
                                     rc = code;
                                     QCoreApplication::quit();
                                   },
                                   &error)) {
        logError("[TestDrive] " + error.toStdString());
        rc = 1;
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
      }
    }
#endif
    if (opts.screenshot_path && window) {
      const QString path = QString::fromUtf8(opts.screenshot_path);
      const bool exitAfter = opts.exit_after_screenshot != 0;
      const QString treePath = opts.object_tree_path ? QString::fromUtf8(opts.object_tree_path) : QString();
      const int delay = opts.screenshot_delay_ms > 0 ? opts.screenshot_delay_ms : 400;
      // The delay counts from the first frame shown, however long the start took. The picture
      // is taken before the tree: taking it prepares a frame, and positioners and layouts
      // place their items only then, so the tree holds the places the picture shows.
      auto shoot = [window, path, treePath, exitAfter, &rc, &shell] {
        const QImage img = window->grabWindow();
        if (img.isNull() || !img.save(path, "PNG")) {
          logError("[main] screenshot failed", path.toStdString());
          rc = 1;
        }
        if (!treePath.isEmpty() && !writeObjectTree(window, shell, treePath)) rc = 1;
        if (exitAfter) QCoreApplication::quit();
      };
      auto firstFrame = std::make_shared<QMetaObject::Connection>();
      *firstFrame = QObject::connect(
          window, &QQuickWindow::frameSwapped, window,
          [firstFrame, window, delay, shoot] {
            QObject::disconnect(*firstFrame);
            QTimer::singleShot(delay, window, shoot);
          },
          Qt::QueuedConnection);
      window->update();  // a frame comes even when the first one was drawn before this point
    }
    const int loopRc = app.exec();
    shell.startTray = nullptr;
    screenProviders.release();
    gate().tray = nullptr;
    tray.reset();
    shell.rootDialogOpen = nullptr;
    {
      auto& g = gate();
      std::lock_guard lock(g.mu);
      g.running = false;
      g.loopObject = nullptr;
    }
    // No core thread calls into App after this: the port refuses, queued records are freed
    // and the client detaches.
    coreLink.join(nullptr);
    appBridges.shutdown();
    gate().bridges = nullptr;
    shell.container().read(shell.uiEventBusProvider)->unlisten();
    for (auto& t : driveThreads) t.join();
    setNetworkLogWriter(nullptr);
    for (HttpClient* client : {&apiClient(), &downloadClient()}) {
      client->setTransport(nullptr);
      client->setTranslate(nullptr);
      client->setUserAgentLoader(nullptr);
    }
    apiClient().setCallReport(nullptr);
    gate().pending.clear();
    gate().earlyLinks.clear();
    gate().earlyNetworkStatus.clear();
    gate().rootRunning = false;
    gate().shell = nullptr;
    return rc ? rc : loopRc;
  } catch (const std::exception& e) {
    logError("[main] runZonedGuarded", e.what());
  } catch (...) {
    logError("[main] runZonedGuarded", "unknown error");
  }
  {
    std::lock_guard lock(gate().mu);
    gate().running = false;
    gate().loopObject = nullptr;
  }
  // The shell, bridges and tray lived on the unwound stack.
  gate().tray = nullptr;
  gate().bridges = nullptr;
  gate().shell = nullptr;
  answerEarlyHostCalls();
  return TAVO_APP_FAILED;
}

extern "C" __attribute__((visibility("default"))) int tavo_app_handle_message(const char* channel,
                                                                              const uint8_t* data, size_t len,
                                                                              tavo_reply_fn reply,
                                                                              void* reply_ctx) {
  if (!channel || (!data && len) || !reply) return TAVO_APP_BAD_ARGUMENT;
  try {
    std::string ch(channel);
    mc::Bytes bytes(data, data + len);
    auto answer = [ch, bytes = std::move(bytes), reply, reply_ctx] {
      mc::Bytes out;
      auto call = mc::decode_method_call(bytes);
      if (!call) {
        out = mc::encode_error_envelope("bad_message", std::string(mc::to_text(call.error)), mc::MethodValue());
      } else if (ch != "method.main") {
        out = mc::encode_error_envelope("unknown_channel", ch, mc::MethodValue());
      } else {
        const auto& m = call.value->method;
        auto* router = gate().bridges ? gate().bridges->router() : nullptr;
        // Methods outside the host's vocabulary, and every call before the router exists, get
        // "not implemented"; the router answers the others once it has put them on its way.
        const auto event = bridges::decodeHostCall(m, call.value->args);
        const bool known = event.kind != bridges::HostEvent::Kind::unrecognized || m == "vpn.startStuck" ||
                           m == "systemExtension.needsApproval";
        if (router && known) {
          out = router->handleHostCall(m, call.value->args);
        } else {
          logWarn("[NativeEventRouter] not implemented: " + m);
          out = mc::encode_error_envelope("not_implemented", "App does not handle " + m, mc::MethodValue());
        }
      }
      reply(reply_ctx, out.data(), out.size());
    };
    const bool ok = postToApp([answer = std::move(answer)] {
      if (gate().holdHostCalls) gate().earlyHostCalls.push_back(answer);
      else answer();
    });
    return ok ? TAVO_APP_OK : TAVO_APP_NOT_RUNNING;
  } catch (...) {
    return TAVO_APP_FAILED;
  }
}

extern "C" __attribute__((visibility("default"))) int tavo_app_handle_link(const char* url) {
  if (!url) return TAVO_APP_BAD_ARGUMENT;
  try {
    QString u = QString::fromUtf8(url);
    return postToApp([u] {
             if (gate().rootRunning && gate().shell) followLink(u, false);
             else gate().earlyLinks.push_back(u);
           })
               ? TAVO_APP_OK
               : TAVO_APP_NOT_RUNNING;
  } catch (...) {
    return TAVO_APP_FAILED;
  }
}

extern "C" __attribute__((visibility("default"))) void tavo_app_quit(void) {
  postToApp([] { QCoreApplication::quit(); });
}

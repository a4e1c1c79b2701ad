// sni-watcher: a StatusNotifierWatcher (org.kde.StatusNotifierWatcher) for tests, with a host
// registered so that Qt exports its tray icons as StatusNotifierItems. Once an item registers
// it reads the item's properties and its exported menu (com.canonical.dbusmenu GetLayout),
// waits until the menu shows READY, sends "clicked" to the item labelled CLICK, waits until the
// menu shows AFTER, then clicks the item labelled QUIT. It writes everything it saw to OUT:
//   {"item": {...}, "menu": [...], "afterClick": [...], "error": "..."}
// and exits 0 when each step happened, 1 otherwise (at the latest after 120 s).
//
// usage: sni-watcher --out FILE --ready-file FILE --ready LABEL --click LABEL --after LABEL --quit LABEL
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

namespace {

const char* kWatcherService = "org.kde.StatusNotifierWatcher";
const char* kItemInterface = "org.kde.StatusNotifierItem";
const char* kMenuInterface = "com.canonical.dbusmenu";

// One menu entry as exported: {"id", "label", "type", "enabled", "toggleType", "toggleState",
// "children"}.
QJsonObject readLayoutItem(const QDBusArgument& arg, int depth = 0) {
  QJsonObject out;
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  QJsonArray children;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant v;
    arg >> v;
    if (depth < 8 && v.variant().canConvert<QDBusArgument>())
      children.append(readLayoutItem(v.variant().value<QDBusArgument>(), depth + 1));
  }
  arg.endArray();
  arg.endStructure();
  out["id"] = id;
  out["label"] = props.value("label").toString();
  out["type"] = props.value("type", "standard").toString();
  out["enabled"] = props.value("enabled", true).toBool();
  out["visible"] = props.value("visible", true).toBool();
  if (props.contains("toggle-type")) out["toggleType"] = props.value("toggle-type").toString();
  if (props.contains("toggle-state")) out["toggleState"] = props.value("toggle-state").toInt();
  if (!children.isEmpty()) out["children"] = children;
  return out;
}

// The first entry (depth first) whose label is `label`: its id, or -1.
int findId(const QJsonArray& items, const QString& label) {
  for (const auto& v : items) {
    const auto o = v.toObject();
    if (o["label"].toString() == label) return o["id"].toInt();
    const int inner = findId(o["children"].toArray(), label);
    if (inner >= 0) return inner;
  }
  return -1;
}

}  // namespace

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
 public:
  std::function<void(const QString& service, const QString& path)> onItem;
  QStringList items() const { return items_; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& msg) {
    // Either a bus name (the item at /StatusNotifierItem) or an object path of the caller.
    const bool isPath = serviceOrPath.startsWith('/');
    const QString service = isPath ? msg.service() : serviceOrPath;
    const QString path = isPath ? serviceOrPath : QStringLiteral("/StatusNotifierItem");
    items_ << service + path;
    emit StatusNotifierItemRegistered(service + path);
    if (onItem) onItem(service, path);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString out, readyFile, ready, click, after, quit;
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString a = argv[i], v = QString::fromLocal8Bit(argv[i + 1]);
    if (a == "--out") out = v;
    else if (a == "--ready-file") readyFile = v;
    else if (a == "--ready") ready = v;
    else if (a == "--click") click = v;
    else if (a == "--after") after = v;
    else if (a == "--quit") quit = v;
  }
  if (out.isEmpty() || readyFile.isEmpty() || ready.isEmpty() || click.isEmpty() || after.isEmpty() || quit.isEmpty()) {
    std::fprintf(stderr, "usage: sni-watcher --out FILE --ready-file FILE --ready L --click L --after L --quit L\n");
    return 2;
  }
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "sni-watcher: no session bus\n");
    return 1;
  }
  Watcher watcher;
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties) ||
      !bus.registerService(kWatcherService)) {
    std::fprintf(stderr, "sni-watcher: cannot own %s: %s\n", kWatcherService, qPrintable(bus.lastError().message()));
    return 1;
  }

  QJsonObject result;
  int exitCode = 1;
  auto finish = [&](const QString& error) {
    if (!error.isEmpty()) result["error"] = error;
    else exitCode = 0;
    QFile f(out);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(QJsonDocument(result).toJson());
    QCoreApplication::exit(exitCode);
  };

  QString service, menuPath;
  enum class Step { waitItem, waitReady, settle, waitAfter, done } step = Step::waitItem;
  QDateTime readySeen;
  auto layout = [&]() -> std::optional<QJsonArray> {
    QDBusInterface menu(service, menuPath, kMenuInterface, bus);
    const QDBusMessage reply = menu.call("GetLayout", 0, -1, QStringList());
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return std::nullopt;
    const QJsonObject root = readLayoutItem(reply.arguments().at(1).value<QDBusArgument>());
    return root["children"].toArray();
  };
  auto clickLabel = [&](const QJsonArray& items, const QString& label) {
    const int id = findId(items, label);
    if (id < 0) return false;
    QDBusInterface menu(service, menuPath, kMenuInterface, bus);
    const QDBusMessage reply = menu.call("Event", id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))),
                                         static_cast<uint>(QDateTime::currentSecsSinceEpoch()));
    return reply.type() == QDBusMessage::ReplyMessage;
  };

  watcher.onItem = [&](const QString& s, const QString& path) {
    if (step != Step::waitItem) return;
    service = s;
    QDBusInterface item(s, path, kItemInterface, bus);
    QJsonObject info;
    info["service"] = s;
    info["path"] = path;
    for (const char* p : {"Id", "Title", "Status", "Category"}) info[p] = item.property(p).toString();
    menuPath = item.property("Menu").value<QDBusObjectPath>().path();
    info["menu"] = menuPath;
    // The picture travels as IconPixmap, a list of (width, height, ARGB bytes).
    auto get = QDBusMessage::createMethodCall(s, path, "org.freedesktop.DBus.Properties", "Get");
    get << QString(kItemInterface) << QString("IconPixmap");
    const QDBusMessage pix = bus.call(get);
    int pictures = 0;
    if (pix.type() == QDBusMessage::ReplyMessage && !pix.arguments().isEmpty()) {
      const QDBusArgument arg = pix.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
      arg.beginArray();
      while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> w >> h >> bytes;
        arg.endStructure();
        if (w > 0 && h > 0 && bytes.size() == w * h * 4) ++pictures;
      }
      arg.endArray();
    }
    info["iconPixmaps"] = pictures;
    result["item"] = info;
    if (menuPath.isEmpty()) return finish("the item exports no menu");
    step = Step::waitReady;
  };

  QTimer poll;
  poll.setInterval(200);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (step == Step::waitItem || step == Step::done) return;
    const auto items = layout();
    if (!items) return;
    if (step == Step::waitReady) {
      if (findId(*items, ready) >= 0) {
        step = Step::settle;
        readySeen = QDateTime::currentDateTimeUtc();
      }
    } else if (step == Step::settle) {
      // Changes of one moment settle; then the menu is taken as it stands.
      if (readySeen.msecsTo(QDateTime::currentDateTimeUtc()) < 1500) return;
      result["menu"] = *items;
      if (!clickLabel(*items, click)) return finish("no item labelled " + click);
      step = Step::waitAfter;
    } else if (step == Step::waitAfter) {
      if (findId(*items, after) < 0) return;
      result["afterClick"] = *items;
      step = Step::done;
      if (!clickLabel(*items, quit)) return finish("no item labelled " + quit);
      finish({});
    }
  });
  poll.start();
  QTimer::singleShot(120'000, [&] { finish("timed out"); });

  QFile rf(readyFile);
  if (rf.open(QIODevice::WriteOnly)) rf.write("ready\n");
  rf.close();
  return app.exec();
}

#include "sni_watcher.moc"

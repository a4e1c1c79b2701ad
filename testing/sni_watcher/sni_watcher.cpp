// sni-watcher: a StatusNotifierWatcher (org.kde.StatusNotifierWatcher) for tests, with a host
// registered so that Qt exports its tray icons as StatusNotifierItems. Once an item registers
// it reads the item's properties and its exported menu (com.canonical.dbusmenu GetLayout),
// waits until the menu shows READY, sends "clicked" to the item labelled CLICK, waits until the
// menu shows AFTER, then clicks the item labelled QUIT. It writes everything it saw to OUT:
//   {"item": {...}, "menu": [...], "icon": {...}, "afterClick": [...], "error": "..."}
// and exits 0 when each step happened, 1 otherwise (at the latest after 120 s). The icon the
// item shows once its menu is ready ("icon": its size and highest alpha) is also written as a
// PNG to ICON, for a person to look at.
//
// usage: sni-watcher --out FILE --ready-file FILE --ready LABEL --click LABEL --after LABEL --quit LABEL
//                    [--icon-png ICON]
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
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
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

// The item's IconPixmap: a list of (width, height, ARGB bytes in network order); the largest
// well-formed picture, or a null image.
QImage readIcon(QDBusConnection& bus, const QString& service, const QString& path, int* pictures) {
  auto get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
  get << QString(kItemInterface) << QString("IconPixmap");
  const QDBusMessage pix = bus.call(get);
  QImage best;
  *pictures = 0;
  if (pix.type() != QDBusMessage::ReplyMessage || pix.arguments().isEmpty()) return best;
  const QDBusArgument arg = pix.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    int w = 0, h = 0;
    QByteArray bytes;
    arg.beginStructure();
    arg >> w >> h >> bytes;
    arg.endStructure();
    if (w <= 0 || h <= 0 || w > 1024 || h > 1024 || bytes.size() != w * h * 4) continue;
    ++*pictures;
    if (!best.isNull() && w * h <= best.width() * best.height()) continue;
    QImage img(w, h, QImage::Format_ARGB32);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x, p += 4) img.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
    best = img;
  }
  arg.endArray();
  return best;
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
  QString out, readyFile, ready, click, after, quit, iconPng;
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString a = argv[i], v = QString::fromLocal8Bit(argv[i + 1]);
    if (a == "--out") out = v;
    else if (a == "--ready-file") readyFile = v;
    else if (a == "--ready") ready = v;
    else if (a == "--click") click = v;
    else if (a == "--after") after = v;
    else if (a == "--quit") quit = v;
    else if (a == "--icon-png") iconPng = v;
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

  QString service, menuPath, itemPath;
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
    int pictures = 0;
    readIcon(bus, s, path, &pictures);
    info["iconPixmaps"] = pictures;
    itemPath = path;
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
      // The icon as the panel would draw it now.
      int pictures = 0;
      const QImage icon = readIcon(bus, service, itemPath, &pictures);
      QJsonObject iconInfo;
      iconInfo["width"] = icon.width();
      iconInfo["height"] = icon.height();
      int alpha = 0;
      for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) alpha = std::max(alpha, qAlpha(icon.pixel(x, y)));
      iconInfo["maxAlpha"] = alpha;
      result["icon"] = iconInfo;
      if (!iconPng.isEmpty() && !icon.isNull()) icon.save(iconPng, "PNG");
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

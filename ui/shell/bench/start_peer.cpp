// The peer of App's start in bench/app_start.sh: the least a Qt Quick program does to put a
// text on screen. A widgets application (App is one, for its tray), one QML engine and a
// window of the asked size with one text; at its first frame it prints the wall-clock time
// (microseconds since the epoch) and quits.
//   tavo_ui_start_peer WIDTHxHEIGHT
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  int width = 1120, height = 720;
  if (argc > 1 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) {
    std::fprintf(stderr, "usage: %s WIDTHxHEIGHT\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  QQmlApplicationEngine engine;
  const QByteArray qml = "import QtQuick\n"
                         "Window { visible: true; width: " + QByteArray::number(width) +
                         "; height: " + QByteArray::number(height) +
                         "; color: \"#0b0d10\"\n"
                         "  Text { anchors.centerIn: parent; color: \"white\"; font.pixelSize: 20; text: \"Not connected\" } }\n";
  engine.loadData(qml);
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("{\"first_frame_us\": %lld}\n", static_cast<long long>(us));
    std::fflush(stdout);
    QCoreApplication::quit();
  }, Qt::QueuedConnection);
  return app.exec();
}

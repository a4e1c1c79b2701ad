// Renders the SVG sources of the application's pictures to the files App ships:
//   render SOURCE.svg OUT.(png|webp|ico) WIDTH HEIGHT
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

// Draws one SVG over a transparent canvas of the given size and saves it in the format named by
// OUT's suffix. It returns 2 for a wrong argument count and 1 when reading or writing fails; a
// size that is not a number becomes 0 and fails at the save.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: render SOURCE.svg OUT WIDTH HEIGHT\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  QImage out(QString(argv[3]).toInt(), QString(argv[4]).toInt(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p);
  p.end();
  const QString path = QString::fromLocal8Bit(argv[2]);
  const bool webp = path.endsWith(".webp");
  // Quality 82 applies to WebP; -1 keeps Qt's default for the other formats.
  if (!out.convertToFormat(QImage::Format_ARGB32).save(path, nullptr, webp ? 82 : -1)) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

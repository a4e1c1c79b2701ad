/*
 * Turns an icon address into a drawn tile for QML. A request reaches AppIconProvider, which moves
 * the work to the store's thread; the store fetches the file, measures it through analyseAppIcon
 * and keeps the bytes with the analysis. Each request then draws those bytes at its own tile size
 * through renderAppIcon, so one kept entry serves tiles of different sizes.
 */
#include "ui/skeins/qt/app_icon_provider.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <functional>

#include "ui/shell/api_client.hpp"

namespace tavo::ui::skeins {

namespace {

// Decoding never allocates more than this for one image.
constexpr int kDecodeLimitMb = 64;

// Reads the image's size, then decodes its first frame at the size `scaled` gives for it.
QImage decodeRaster(const QByteArray& bytes, const std::function<QSize(QSize)>& scaled, QSize* sourceSize) {
  QBuffer buf;
  buf.setData(bytes);
  buf.open(QIODevice::ReadOnly);
  QImageReader reader(&buf);
  reader.setAllocationLimit(kDecodeLimitMb);
  // The size is read before the pixels are decoded. A format whose reader cannot tell it is
  // rejected, since the scaled size could not be worked out.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  if (sourceSize) *sourceSize = size;
  reader.setScaledSize(scaled(size));
  return reader.read();
}

}  // namespace

std::optional<IconAnalysis> analyseAppIcon(const QByteArray& bytes, bool isSvg) {
  QImage small;
  double sw = 0, sh = 0;
  if (isSvg) {
    QSvgRenderer svg(bytes);
    if (!svg.isValid()) return std::nullopt;
    const QSizeF s = svg.defaultSize();
    sw = s.width(), sh = s.height();
    // Written as !(x > 0) so that a NaN fails as well.
    if (!(sw > 0) || !(sh > 0) || !std::isfinite(sw) || !std::isfinite(sh)) return std::nullopt;
    // Brings the longer side to kIconProbeSide: with a side of 64, a 200 x 50 drawing gets the
    // scale 0.32 and is probed at 64 x 16. The clamp leaves a very thin drawing at least one
    // pixel.
    const double scale = kIconProbeSide / std::max(sw, sh);
    const int w = std::clamp(static_cast<int>(std::lround(sw * scale)), 1, kIconProbeSide);
    const int h = std::clamp(static_cast<int>(std::lround(sh * scale)), 1, kIconProbeSide);
    small = QImage(w, h, QImage::Format_RGBA8888);
    small.fill(Qt::transparent);
    QPainter p(&small);
    svg.render(&p, QRectF(0, 0, w, h));
  } else {
    QSize source;
    small = decodeRaster(
        bytes,
        [](QSize s) {
          const auto [w, h] = iconProbeSize(s.width(), s.height());
          return QSize(w, h);
        },
        &source);
    if (small.isNull()) return std::nullopt;
    // The analysis gets the source's own dimensions, because the probe may be a reduced copy.
    sw = source.width(), sh = source.height();
  }
  small = small.convertToFormat(QImage::Format_RGBA8888);
  // Scan the rows without their padding.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(small.width()) * small.height() * 4);
  for (int y = 0; y < small.height(); ++y)
    std::copy_n(small.constScanLine(y), small.width() * 4, px.data() + static_cast<std::size_t>(y) * small.width() * 4);
  return analyseIconPixels(px.data(), small.width(), small.height(), sw, sh);
}

QImage renderAppIcon(const AppIconData& icon, QSize tile) {
  // QML passes an empty size when the image sets no sourceSize. The upper bound limits the memory
  // of one tile: 2000 x 300 becomes 512 x 300.
  if (tile.isEmpty()) tile = QSize(64, 64);
  tile = tile.boundedTo(QSize(512, 512));
  const IconPlacement at = placeIcon(icon.analysis, tile.width(), tile.height());
  if (!(at.width > 0) || !(at.height > 0)) return {};
  QImage out(tile, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  {
    // The painter has its own block so that it is done with the image before the conversion below
    // replaces it.
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target(at.x, at.y, at.width, at.height);
    if (icon.isSvg) {
      QSvgRenderer svg(icon.bytes);
      if (!svg.isValid()) return {};
      svg.render(&p, target);
    } else {
      // The raster is decoded at the drawn size rounded up, so 40.2 x 39.5 asks for 41 x 40;
      // drawImage then fits it to the exact rectangle.
      const QSize want(std::max(1, static_cast<int>(std::ceil(at.width))), std::max(1, static_cast<int>(std::ceil(at.height))));
      QImage img = decodeRaster(icon.bytes, [want](QSize) { return want; }, nullptr);
      if (img.isNull()) return {};
      p.drawImage(target, img);
    }
  }
  // The grey filter on straight colour; alpha stays.
  out = out.convertToFormat(QImage::Format_RGBA8888);
  const ColourMatrix& m = icon.analysis.greyFilter;
  for (int y = 0; y < out.height(); ++y) {
    std::uint8_t* row = out.scanLine(y);
    for (int x = 0; x < out.width(); ++x) {
      std::uint8_t* px = row + x * 4;
      // Copied before the loop overwrites px, since each output channel mixes all three inputs.
      const double r = px[0], g = px[1], b = px[2];
      for (int c = 0; c < 3; ++c) {
        // Each channel has five matrix entries: three factors, one skipped entry and an offset.
        // With the factors 0.5, 0.25, 0.25 and the offset 10, the pixel 100, 200, 40 gives 50 + 50
        // + 10 + 10 = 120.
        const double v = m[c * 5] * r + m[c * 5 + 1] * g + m[c * 5 + 2] * b + m[c * 5 + 4];
        px[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

AppIconStore::AppIconStore(std::string cacheDir, QObject* parent)
    : QObject(parent),
      dir_(std::move(cacheDir)),
      icons_(decodedIconCache<AppIconRef>(
          [this](const std::string& url, auto done) { loadAppIcon(url, std::move(done)); })) {}

std::shared_ptr<AppIconStore::Pending> AppIconStore::cachedAppIcon(const std::string& url) { return icons_.obtain(url); }

void AppIconStore::loadAppIcon(const std::string& url, std::function<void(std::optional<AppIconRef>)> done) {
  const auto address = iconRequestUrl(url);
  if (!address) return done(std::nullopt);
  getCachedIconFile(downloadClient(), dir_, *address, true, [done](std::optional<std::string> file) {
    if (!file || file->empty()) return done(std::nullopt);
    auto icon = std::make_shared<AppIconData>();
    icon->bytes = QByteArray::fromStdString(*file);
    // The kind is told from the content, not from the address: a file whose text contains "<svg"
    // goes to the SVG renderer.
    icon->isSvg = QString::fromUtf8(icon->bytes).contains(QStringLiteral("<svg"));
    auto analysis = analyseAppIcon(icon->bytes, icon->isSvg);
    if (!analysis) return done(std::nullopt);
    icon->analysis = *analysis;
    done(AppIconRef(std::move(icon)));
  });
}

namespace {

// Carries one drawn tile back to the QML engine. finish stores the image before it emits finished,
// because the engine asks for the texture or the error once that signal arrives; a null image
// becomes the error.
class IconResponse : public QQuickImageResponse {
 public:
  QQuickTextureFactory* textureFactory() const override {
    return image_.isNull() ? nullptr : QQuickTextureFactory::textureFactoryForImage(image_);
  }
  QString errorString() const override { return image_.isNull() ? QStringLiteral("no icon") : QString(); }
  void finish(QImage img) {
    image_ = std::move(img);
    emit finished();
  }

 private:
  QImage image_;
};

}  // namespace

QQuickImageResponse* AppIconProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  auto* response = new IconResponse;
  const std::string url = QUrl::fromPercentEncoding(id.toUtf8()).toStdString();
  QPointer<IconResponse> guard(response);
  QPointer<AppIconStore> store(store_);
  // The store lives on the UI thread; the response finishes from there.
  QMetaObject::invokeMethod(store_, [store, guard, url, requestedSize] {
    // The response has to finish even without a store, or the QML image would go on waiting for
    // it.
    if (!store) {
      if (guard) guard->finish({});
      return;
    }
    store->cachedAppIcon(url)->then([guard, requestedSize](const std::optional<AppIconRef>& icon) {
      if (!guard) return;
      guard->finish(icon && *icon ? renderAppIcon(**icon, requestedSize) : QImage());
    });
  });
  return response;
}

}  // namespace tavo::ui::skeins

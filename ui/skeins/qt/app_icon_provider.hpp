#pragma once
// Application icons in App: each address downloaded once into the icon file cache (through the
// download client, without session headers), decoded and measured on a copy of at most 64 x 64
// pixels, kept in memory (128 icons) and drawn grey-normalised into the tile QML asks for as
// "image://appicon/<address>". An icon that cannot be had answers an error, so the view shows
// its initials tile.
#include <QByteArray>
#include <QImage>
#include <QQuickAsyncImageProvider>
#include <memory>
#include <optional>
#include <string>

#include "ui/kit/screen_hooks.hpp"
#include "ui/skeins/app_icons.hpp"

namespace tavo::ui::skeins {

struct AppIconData {
  QByteArray bytes;  // the downloaded file, unchanged
  bool isSvg = false;
  IconAnalysis analysis;
};
using AppIconRef = std::shared_ptr<const AppIconData>;

// The measure of downloaded bytes; none for an undecodable, blank or flat icon.
std::optional<IconAnalysis> analyseAppIcon(const QByteArray& bytes, bool isSvg);
// The icon drawn into a tile of the given size with its grey filter; a null image on failure.
QImage renderAppIcon(const AppIconData& icon, QSize tile);

// Lives on the UI thread.
class AppIconStore : public QObject {
  Q_OBJECT
 public:
  explicit AppIconStore(std::string cacheDir, QObject* parent = nullptr);
  using Pending = kit::PendingResult<std::optional<AppIconRef>>;
  // The decoded icon at once, or the address's load (one per address at a time).
  std::shared_ptr<Pending> cachedAppIcon(const std::string& url);

 private:
  void loadAppIcon(const std::string& url, std::function<void(std::optional<AppIconRef>)> done);
  std::string dir_;
  kit::KeyedLoadCache<AppIconRef> icons_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AppIconProvider : public QQuickAsyncImageProvider {
 public:
  explicit AppIconProvider(AppIconStore* store) : store_(store) {}
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

 private:
  AppIconStore* store_;
};

}  // namespace tavo::ui::skeins

#pragma once
// Application icons without a toolkit: which addresses are fetched, the cache file's extension,
// the decode size, the measure of an icon's visible content on its small copy (empty, flat or
// a picture, its bounding box and the share of the tile it gets), the grey colour matrix, and
// where the icon sits in its tile.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ui/kit/screen_hooks.hpp"

namespace tavo::ui {
class HttpClient;
}

namespace tavo::ui::skeins {

inline constexpr int kIconProbeSide = 64;        // analysis never looks at more pixels
inline constexpr std::size_t kDecodedIcons = 128;  // decoded icons kept in memory
inline constexpr std::size_t kIconMaxBytes = 2u << 20;
inline constexpr int kIconTimeoutMs = 5000;

// The decoded icons kept in memory, by address exactly as the caller gave it: one load per
// address at a time, at most kDecodedIcons of them, the oldest inserted going first.
template <typename Icon>
kit::KeyedLoadCache<Icon> decodedIconCache(typename kit::KeyedLoadCache<Icon>::LoadFn load) {
  return kit::KeyedLoadCache<Icon>(std::move(load), kDecodedIcons);
}

// The address as fetched: trimmed, "https://" in front when it has no scheme; none when it is
// empty, not https or without a host. Plain http icons are never fetched.
std::optional<std::string> iconRequestUrl(std::string_view address);
// The cache file's extension from the address's path: the lower-cased text after the last
// "." of the path when it is 1-8 letters or digits, else "file".
std::string iconCacheExtension(std::string_view url);
// The small copy's size: the longer side clamped to 1..64, the other following the ratio.
std::pair<int, int> iconProbeSize(double width, double height);

using ColourMatrix = std::array<double, 20>;  // 5 x 4, offsets on the 0..255 scale
ColourMatrix iconGreyMatrix(double minLuminance, double maxLuminance);

struct IconAnalysis {
  double sourceWidth = 0, sourceHeight = 0;
  double left = 0, top = 0, right = 0, bottom = 0;  // the visible content, in source units
  double fillFactor = 0.8;
  ColourMatrix greyFilter{};
};
// Reads the small copy (8-bit RGBA, row by row) of an icon of the given source size: none for a
// blank icon (no pixel with alpha 32 or more) or a flat block of one colour.
std::optional<IconAnalysis> analyseIconPixels(const std::uint8_t* rgba, int width, int height, double sourceWidth,
                                              double sourceHeight);

struct IconPlacement {
  double x = 0, y = 0, width = 0, height = 0;
};
// The image's rectangle in a tile: the content centred, its longer side fillFactor of the
// tile's shorter side.
IconPlacement placeIcon(const IconAnalysis& a, double tileWidth, double tileHeight);

// The icon file of an https address from the file cache under `dir` (named by the address's
// hash), else downloaded as "Download" (5 s, at most 2 MiB, status 200, a body) and stored. A
// cached file that is empty is removed and fetched again once.
void getCachedIconFile(HttpClient& client, const std::string& dir, const std::string& url, bool retryOnce,
                       std::function<void(std::optional<std::string>)> done);

}  // namespace tavo::ui::skeins

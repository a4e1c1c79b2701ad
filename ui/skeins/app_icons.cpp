/*
 * Turns an icon address into cached image bytes, and sampled pixels into a colour filter and a
 * position on a tile. For loading, iconRequestUrl yields an https address, and getCachedIconFile
 * looks an address up on disk before splitting and downloading it. For drawing, iconProbeSize
 * limits the sample size, analyseIconPixels measures the visible content, and placeIcon scales
 * that content to the tile. The drawing functions keep no state between calls.
 */
#include "ui/skeins/app_icons.hpp"

#include <algorithm>
#include <cmath>

#include <unistd.h>

#include "ui/shell/api_client.hpp"
#include "ui/shell/pack_file_cache.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::skeins {

std::optional<std::string> iconRequestUrl(std::string_view address) {
  std::string url = trimmedText(address);
  if (url.empty()) return std::nullopt;
  // A bare host/a.png gains the https scheme, while an explicit http scheme is refused below.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const auto colon = url.find("://");
  if (lowerAscii(url.substr(0, colon)) != "https") return std::nullopt;
  const std::size_t hostStart = colon + 3;
  const std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  std::string authority = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  // User information is dropped only for the checks that follow, so it cannot hide a missing host;
  // the returned address keeps it.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty() || authority[0] == ':') return std::nullopt;
  if (authority.find_first_of(" \t\r\n\\") != std::string::npos) return std::nullopt;
  return url;
}

std::string iconCacheExtension(std::string_view url) {
  std::string_view path = url;
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    // With no slash after the host there is no path, and the host's own ending must not pass for
    // an extension.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  const std::string lower = lowerAscii(path);
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos || dot + 1 >= lower.size()) return "file";
  // The last dot may sit in a folder name: /a.b/c gives "b/c" here, which the slash disqualifies,
  // so the result is "file". /pic.PNG?v=2 gives "png".
  const std::string ext = lower.substr(dot + 1);
  const bool plain = ext.size() <= 8 && std::all_of(ext.begin(), ext.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                     });
  return plain ? ext : "file";
}

std::pair<int, int> iconProbeSize(double width, double height) {
  // Written as !(x > 0) so that NaN is caught too.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return {1, 1};
  const auto side = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, double(kIconProbeSide))); };
  // The longer side is cut to the limit and the other follows in proportion, but never below 1: an
  // image twice the limit wide and exactly the limit high gives the limit by half of it.
  if (width >= height) return {side(width), side(height * std::clamp(width, 1.0, double(kIconProbeSide)) / width)};
  return {side(width * std::clamp(height, 1.0, double(kIconProbeSide)) / height), side(height)};
}

ColourMatrix iconGreyMatrix(double lo, double hi) {
  // Maps the brightest content to 141 and the darkest to about 75.6, a span of 141 * 83 / 179. For
  // lo 0 and hi 255 the gain is about 0.256. A range of 24 or less gets gain 0, and so a flat 141,
  // instead of a steep stretch.
  const double gain = hi - lo > 24 ? (141.0 * 83.0 / 179.0) / (hi - lo) : 0.0;
  const double offset = 141.0 - hi * gain;
  ColourMatrix m{};
  for (int row = 0; row < 3; ++row) {
    // A row holds the factors for red, green, blue and alpha, then a constant. The three colour
    // rows are identical, which makes the result grey; the row after them passes alpha through.
    m[row * 5 + 0] = 0.2126 * gain;
    m[row * 5 + 1] = 0.7152 * gain;
    m[row * 5 + 2] = 0.0722 * gain;
    m[row * 5 + 4] = offset;
  }
  m[3 * 5 + 3] = 1;
  return m;
}

std::optional<IconAnalysis> analyseIconPixels(const std::uint8_t* rgba, int w, int h, double srcW, double srcH) {
  if (!rgba || w <= 0 || h <= 0 || w > kIconProbeSide || h > kIconProbeSide) return std::nullopt;
  double lumMin = 255, lumMax = 0;
  int minX = w, minY = h, maxX = -1, maxY = -1;
  int chanMin = 255, chanMax = 0;
  std::array<int, 3> eachMin{255, 255, 255}, eachMax{0, 0, 0};
  long count = 0, grey = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * w + x) * 4;
      // Nearly transparent pixels count neither towards the bounds nor towards the colours.
      if (p[3] < 32) continue;
      const int r = p[0], g = p[1], b = p[2];
      const double lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      lumMin = std::min(lumMin, lum);
      lumMax = std::max(lumMax, lum);
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
      const int lo = std::min({r, g, b}), hi = std::max({r, g, b});
      chanMin = std::min(chanMin, lo);
      chanMax = std::max(chanMax, hi);
      if (hi - lo <= 12) ++grey;
      for (int c = 0; c < 3; ++c) eachMin[c] = std::min<int>(eachMin[c], p[c]), eachMax[c] = std::max<int>(eachMax[c], p[c]);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  const double boxArea = double(maxX - minX + 1) * double(maxY - minY + 1);
  // A block of one colour carries no picture: grey ones, and coloured ones whose every channel
  // stays within 12 levels.
  const bool oneGrey = grey >= 0.995 * count && chanMax - chanMin <= 12;
  const bool oneColour = eachMax[0] - eachMin[0] <= 12 && eachMax[1] - eachMin[1] <= 12 && eachMax[2] - eachMin[2] <= 12;
  // Both colour tests also need a nearly filled bounding box, so a one-colour glyph with gaps
  // still counts as a picture.
  if (count >= 0.9 * boxArea && (oneGrey || oneColour)) return std::nullopt;
  IconAnalysis a;
  a.sourceWidth = srcW;
  a.sourceHeight = srcH;
  // Probe pixels become source units, and the far edges use max + 1 to include the last pixel.
  // With w 10, srcW 100 and content in columns 2 to 7, left is 20 and right is 80.
  a.left = minX / double(w) * srcW;
  a.top = minY / double(h) * srcH;
  a.right = (maxX + 1) / double(w) * srcW;
  a.bottom = (maxY + 1) / double(h) * srcH;
  const double cw = a.right - a.left, ch = a.bottom - a.top;
  const double longer = std::max(cw, ch), shorter = std::min(cw, ch);
  // Content more than twice as long as wide may fill 0.88 of the tile. Otherwise a shape covering
  // over three quarters of its box gets 0.72, and a looser one 0.8.
  a.fillFactor = longer > 2 * shorter ? 0.88 : count / boxArea > 0.75 ? 0.72 : 0.8;
  a.greyFilter = iconGreyMatrix(lumMin, lumMax);
  return a;
}

IconPlacement placeIcon(const IconAnalysis& a, double tileW, double tileH) {
  const double longer = std::max(a.right - a.left, a.bottom - a.top);
  if (!(longer > 0)) return {};
  // Scales by the content's longer side, not the whole image, and centres the content. Content
  // from 20 to 80 both ways in a 100 by 100 source, with fill 0.8 and a tile of 60, gives s 0.8,
  // offset -10 and size 80, so the content spans 6 to 54.
  const double s = std::min(tileW, tileH) * a.fillFactor / longer;
  const double cx = (a.left + a.right) / 2, cy = (a.top + a.bottom) / 2;
  return {tileW / 2 - cx * s, tileH / 2 - cy * s, a.sourceWidth * s, a.sourceHeight * s};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or invalid escape is copied as it stands, so "%4" at the end remains "%4".
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

struct IconRequest {
  std::string host, path;
  std::optional<int> port;
  OrderedJson query = OrderedJson::object();
};

// host, port, path ("/" when empty) and query parameters of an https address.
std::optional<IconRequest> splitIconUrl(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  std::string rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto pathAt = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathAt);
  std::string tail = pathAt == std::string::npos ? std::string() : rest.substr(pathAt);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  IconRequest r;
  // A last colon with a ] after it lies inside a bracketed IPv6 address and starts no port.
  if (auto c = authority.rfind(':'); c != std::string::npos && authority.find(']', c) == std::string::npos) {
    const std::string p = authority.substr(c + 1);
    authority.erase(c);
    if (!p.empty()) {
      // At most five digits, so std::stoi cannot overflow.
      if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;
      const int port = std::stoi(p);
      if (port < 1 || port > 65535) return std::nullopt;
      r.port = port;
    }
  }
  if (authority.empty()) return std::nullopt;
  r.host = authority;
  const auto q = tail.find('?');
  r.path = tail.substr(0, q);
  if (r.path.empty()) r.path = "/";
  if (q != std::string::npos) {
    std::string_view qs = std::string_view(tail).substr(q + 1);
    while (!qs.empty()) {
      const auto amp = qs.find('&');
      const std::string_view pair = qs.substr(0, amp);
      if (!pair.empty()) {
        const auto eq = pair.find('=');
        // A repeated name keeps its last value, a=1&a=2 giving 2, and a name without = gets an
        // empty text.
        r.query[percentDecoded(pair.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      qs.remove_prefix(amp + 1);
    }
  }
  return r;
}

}  // namespace

void getCachedIconFile(HttpClient& client, const std::string& dir, const std::string& url, bool retryOnce,
                       std::function<void(std::optional<std::string>)> done) {
  if (dir.empty()) return done(std::nullopt);
  UrlFileCache cache(dir, iconCacheExtension(url));
  if (auto bytes = cache.get(url)) {
    if (!bytes->empty()) return done(std::move(bytes));
    ::unlink(cache.pathFor(url).c_str());  // an empty file: removed, then fetched again once
    if (!retryOnce) return done(std::nullopt);
  }
  const auto req = splitIconUrl(url);
  if (!req) return done(std::nullopt);
  ApiGetOptions o;
  o.host = req->host;
  o.port = req->port;
  o.queryParams = req->query;
  o.rawResponse = true;
  o.fileCacheFetch = true;
  o.persist = false;
  o.connectTimeout = Millis(kIconTimeoutMs);
  // dir and url are copied, since the caller's references may be gone when the reply arrives.
  client.apiGet("Download", req->path, o, [dir, url, done = std::move(done)](ApiOutcome out) {
    if (!out.response) return done(std::nullopt);
    const ApiResponse& r = *out.response;
    // An empty or oversized body is refused before it reaches the cache, so a failed download
    // leaves nothing there to be found next time.
    if (r.httpStatus != 200 || r.rawBody.empty() || r.rawBody.size() > kIconMaxBytes) return done(std::nullopt);
    std::string bytes(r.rawBody.begin(), r.rawBody.end());
    std::string etag;
    for (const auto& [k, v] : r.headers)
      if (lowerAscii(k) == "etag") {
        etag = v;
        break;
      }
    // A file that cannot be written costs only a download next time.
    UrlFileCache(dir, iconCacheExtension(url)).put(url, bytes, etag);
    done(std::move(bytes));
  });
}

}  // namespace tavo::ui::skeins

/*
 * Takes an application icon from its address to its place in a tile and checks the results at the
 * limits. An address becomes an https request, the download is kept as a file on disk, and decoded
 * icons sit in a bounded memory cache. Separately, pixels are analysed for the box of visible
 * content and a fill factor, which placement turns into a size and an offset. Pixel tests paint a
 * small canvas in memory; file tests use a scripted transport and a fresh temporary directory, so
 * no network is involved.
 */
#include "ui/skeins/app_icons.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "ui/shell/api_client.hpp"
#include "ui/shell/pack_file_cache.hpp"
#include "ui/skeins/tests/scripted_transport.hpp"

namespace tavo::ui::skeins {
namespace {

// RGBA pixels, four bytes each, row by row from the top. The buffer starts as zeros, so whatever a
// test does not paint is transparent.
struct Canvas {
  int w, h;
  std::vector<std::uint8_t> px;
  Canvas(int w_, int h_) : w(w_), h(h_), px(std::size_t(w_) * h_ * 4, 0) {}
  // Overwrites the half-open box x0..x1, y0..y1, alpha included, with no clipping: x1 and y1 may
  // be at most w and h.
  void fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        auto* p = &px[(std::size_t(y) * w + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = a;
      }
  }
  // The pixels may be a reduced copy: sw and sh give the size of the source icon, and the
  // resulting box is in source units.
  std::optional<IconAnalysis> analyse(double sw, double sh) const { return analyseIconPixels(px.data(), w, h, sw, sh); }
};

TEST(IconAnalysis, BlankAndFlatIconsFallBack) {
  Canvas clear(64, 64);
  EXPECT_FALSE(clear.analyse(512, 512)) << "transparent";
  clear.fill(0, 0, 64, 64, 0, 0, 0, 31);
  EXPECT_FALSE(clear.analyse(512, 512)) << "all alpha below 32";
  Canvas grey(64, 64);
  grey.fill(0, 0, 64, 64, 120, 120, 126);
  EXPECT_FALSE(grey.analyse(64, 64)) << "flat grey";
  Canvas red(32, 32);
  red.fill(0, 0, 32, 32, 250, 10, 10);
  red.fill(0, 0, 8, 8, 240, 5, 0);  // every channel within 12 levels: still one colour
  EXPECT_FALSE(red.analyse(32, 32)) << "flat red";
  red.fill(0, 0, 8, 8, 20, 20, 250);  // a blue corner makes it a picture
  EXPECT_TRUE(red.analyse(32, 32));
}

TEST(IconAnalysis, FillFactorByShape) {
  Canvas wide(64, 64);  // a wide logo: 40 x 10 in the middle
  wide.fill(12, 27, 52, 37, 200, 30, 30);
  wide.fill(12, 27, 20, 37, 30, 30, 200);
  // The box 12..52 by 27..37 is doubled because 64 pixels stand for 128 source units: left 12 x 2
  // = 24, bottom 37 x 2 = 74.
  auto a = wide.analyse(128, 128);
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(a->fillFactor, 0.88);
  EXPECT_DOUBLE_EQ(a->left, 24);
  EXPECT_DOUBLE_EQ(a->right, 104);
  EXPECT_DOUBLE_EQ(a->top, 54);
  EXPECT_DOUBLE_EQ(a->bottom, 74);

  Canvas full(64, 64);  // full-bleed square with a mark in it
  full.fill(0, 0, 64, 64, 20, 120, 220);
  full.fill(20, 20, 44, 44, 255, 255, 255);
  a = full.analyse(64, 64);
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(a->fillFactor, 0.72);

  Canvas ring(64, 64);  // a sparse shape: a frame only
  ring.fill(10, 10, 54, 14, 20, 200, 20);
  ring.fill(10, 50, 54, 54, 20, 200, 20);
  ring.fill(10, 14, 14, 50, 200, 20, 20);
  ring.fill(50, 14, 54, 50, 200, 20, 20);
  a = ring.analyse(64, 64);
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(a->fillFactor, 0.8);

  // Placed in a 40 x 40 tile: the content's longer side spans 0.8 x 40, centred.
  const auto p = placeIcon(*a, 40, 40);
  // The content is 54 - 10 = 44 wide and should span 32, so s is about 0.727. The whole image,
  // margins included, is then about 46.5 wide and overhangs the tile.
  const double s = 40 * 0.8 / 44;
  EXPECT_DOUBLE_EQ(p.width, 64 * s);
  EXPECT_NEAR(p.x + 32 * s, 20, 1e-9);
}

TEST(IconAnalysis, GreyMatrixNormalisesContrast) {
  const auto m = iconGreyMatrix(20, 220);
  // Here 65.4 output levels are spread over an input range of 200, a gain of about 0.327. The
  // matrix has rows of five: m[4] is the offset of the red row, m[6] green to green, m[18] alpha
  // to alpha.
  const double gain = (141.0 * 83 / 179) / 200;
  EXPECT_DOUBLE_EQ(m[0], 0.2126 * gain);
  EXPECT_DOUBLE_EQ(m[6], 0.7152 * gain);
  EXPECT_DOUBLE_EQ(m[4], 141 - 220 * gain);
  EXPECT_DOUBLE_EQ(m[18], 1);
  // The brightest content becomes 141, the darkest about 75.6.
  EXPECT_NEAR(220 * (0.2126 + 0.7152 + 0.0722) * gain + m[4], 141, 1e-9);
  EXPECT_NEAR(20 * gain + m[4], 141 * (1 - 83.0 / 179), 1e-9);
  const auto flat = iconGreyMatrix(100, 124);  // a range of 24 or less: a silhouette
  EXPECT_EQ(flat[0], 0);
  EXPECT_EQ(flat[4], 141);
}

TEST(IconAddress, OnlyHttpsWithAHostIsFetched) {
  // Blanks around the address are trimmed and a missing scheme becomes https, while a given scheme
  // keeps its spelling. A port without a host is refused like an empty host.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" icons.example/a.png ", "https://icons.example/a.png"},
      {"https://icons.example/a.png?s=2", "https://icons.example/a.png?s=2"},
      {"HTTPS://icons.example/", "HTTPS://icons.example/"},
      {"http://icons.example/a.png", std::nullopt},
      {"ftp://icons.example/a.png", std::nullopt},
      {"https:///a.png", std::nullopt},
      {"https://:443/a.png", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(iconRequestUrl(in), want) << in;
}

TEST(IconAddress, CacheExtensionsArePlainOrFile) {
  // The extension comes from the last path segment, without query or fragment. A dot in a
  // directory or in the host does not count, and an ending that is empty, too long or holds a
  // percent sign falls back to file.
  const std::pair<const char*, const char*> cases[] = {
      {"https://x/a/Logo.SVG", "svg"},     {"https://x/a/b.png?v=1", "png"}, {"https://x/a/noext", "file"},
      {"https://x/v1.2/icon", "file"},     {"https://x/a.", "file"},         {"https://x/a.p%2fng", "file"},
      {"https://x/a.verylongext", "file"}, {"https://x.example", "file"},    {"https://x/a.webp#f", "webp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(iconCacheExtension(in), want) << in;
}

TEST(IconAddress, ProbeSize) {
  EXPECT_EQ(iconProbeSize(512, 512), (std::pair{64, 64}));
  // The longer side is cut to 64 and the other follows: 100 x 64 / 300 = 21.3, so 21. Smaller
  // icons keep their size, but no side drops below 1.
  EXPECT_EQ(iconProbeSize(300, 100), (std::pair{64, 21}));
  EXPECT_EQ(iconProbeSize(16, 32), (std::pair{16, 32}));
  EXPECT_EQ(iconProbeSize(0.2, 0.2), (std::pair{1, 1}));
}

}  // namespace
}  // namespace tavo::ui::skeins

namespace tavo::ui::skeins {
namespace {

struct IconFile : ::testing::Test {
  testing::ScriptedTransport transport;
  HttpClient client{2, false};
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-icons-XXXXXX";
    dir = ::mkdtemp(tmpl);
    client.setTransport(&transport);
    transport.answer.httpStatus = 200;
    transport.answer.body = {'P', 'N', 'G'};
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::optional<std::string> get(const std::string& url, bool retryOnce = true) {
    // The marker tells a callback that did not run from one that answered none. Returning right
    // after the call works because the scripted answer arrives before getCachedIconFile returns.
    std::optional<std::string> got = "unset";
    getCachedIconFile(client, dir + "/icons", url, retryOnce, [&](std::optional<std::string> f) { got = std::move(f); });
    return got;
  }
};

TEST_F(IconFile, DownloadedOnceThenReadFromDisk) {
  EXPECT_EQ(get("https://icons.example:8443/a/b.PNG?s=2&n=a%20b"), "PNG");
  ASSERT_EQ(transport.seen.size(), 1u);
  const auto& r = transport.seen[0];
  EXPECT_EQ(r.name, "Download");
  EXPECT_EQ(r.host, "icons.example");
  EXPECT_EQ(r.port, 8443);
  EXPECT_EQ(r.path, "/a/b.PNG");
  EXPECT_EQ(r.queryParams, (OrderedJson{{"s", "2"}, {"n", "a b"}}));
  EXPECT_EQ(r.connectTimeout, Millis(5000));
  EXPECT_TRUE(r.rawResponse);
  EXPECT_EQ(get("https://icons.example:8443/a/b.PNG?s=2&n=a%20b"), "PNG");
  EXPECT_EQ(transport.seen.size(), 1u);
  // Named by hash, the extension kept in lower case.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/icons")) files.push_back(e.path().filename());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].size(), 64u + 4u);
  EXPECT_EQ(files[0].substr(64), ".png");
}

TEST_F(IconFile, AnEmptyCachedFileIsFetchedAgainOnce) {
  const std::string url = "https://icons.example/x";
  EXPECT_EQ(get(url), "PNG");
  // The extension has to match the one derived from /x, otherwise this cache would write another
  // file than the one being read.
  UrlFileCache cache(dir + "/icons", "file");
  ASSERT_TRUE(cache.put(url, "", ""));
  EXPECT_EQ(get(url), "PNG");
  EXPECT_EQ(transport.seen.size(), 2u);
  ASSERT_TRUE(cache.put(url, "", ""));
  EXPECT_EQ(get(url, false), std::nullopt);  // the retry itself does not go round again
  EXPECT_EQ(transport.seen.size(), 2u);
}

TEST_F(IconFile, FailedDownloadsGiveNone) {
  transport.answer.httpStatus = 404;
  EXPECT_EQ(get("https://icons.example/a.png"), std::nullopt);
  transport.answer.httpStatus = 200;
  transport.answer.body.clear();
  EXPECT_EQ(get("https://icons.example/a.png"), std::nullopt);
  // One byte over the limit is refused like an empty body. None of the three failures may leave a
  // file, and even the cache directory is not created.
  transport.answer.body.assign(kIconMaxBytes + 1, 'x');
  EXPECT_EQ(get("https://icons.example/a.png"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir + "/icons"));
}


TEST(DecodedIcons, The129thIconEvictsTheFirst) {
  std::vector<std::string> loads;
  // Completes at once and hands out the running load count as the icon, so loads shows which
  // addresses were decoded and in what order.
  auto icons = decodedIconCache<int>([&](const std::string& url, auto done) {
    loads.push_back(url);
    done(static_cast<int>(loads.size()));
  });
  const auto url = [](int i) { return "https://cdn.example.com/icon-" + std::to_string(i) + ".png"; };
  for (int i = 1; i <= 128; ++i) icons.obtain(url(i));
  EXPECT_EQ(icons.size(), 128u);
  EXPECT_TRUE(icons.cached(url(1)));
  // Asking cached for the first icon just before does not save it from eviction.
  icons.obtain(url(129));
  EXPECT_EQ(icons.size(), 128u);
  EXPECT_FALSE(icons.cached(url(1)));
  EXPECT_TRUE(icons.cached(url(2)));
  EXPECT_TRUE(icons.cached(url(129)));
  // The address as the caller gave it is the key: another spelling is another icon.
  EXPECT_FALSE(icons.cached(" " + url(2)));
  icons.obtain(url(1));  // the first is decoded again and now evicts the second
  EXPECT_EQ(loads.size(), 130u);
  EXPECT_EQ(loads.back(), url(1));
  EXPECT_FALSE(icons.cached(url(2)));
}

}  // namespace
}  // namespace tavo::ui::skeins

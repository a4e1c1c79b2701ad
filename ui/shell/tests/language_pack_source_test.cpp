#include <gtest/gtest.h>

#include "ui/shell/tests/test_support.hpp"

#include <fstream>
#include <sstream>

#include "ui/shell/api_client.hpp"
#include "ui/shell/localisation.hpp"

using namespace tavo::ui;

namespace {
using tavo::ui::testing::MemPlatform;
using tavo::ui::testing::readLocaleAsset;
// Keeps each accepted request until the test answers it, as the core does later on the loop.
struct QueuedTransport : HttpTransport {
  std::vector<std::pair<ApiRequest, std::function<void(HttpExchange)>>> queue;
  bool ready() const override { return true; }
  bool submit(unsigned, const ApiRequest& r, std::function<void(HttpExchange)> done) override {
    queue.emplace_back(r, std::move(done));
    return true;
  }
  ApiRequest answer(HttpExchange ex) {
    EXPECT_FALSE(queue.empty());
    if (queue.empty()) return {};
    auto [req, done] = std::move(queue.front());
    queue.erase(queue.begin());
    done(std::move(ex));
    return req;
  }
};

struct FailingCache : PackFileCache {
  bool fail = false;
  std::map<std::string, std::string> files;
  std::optional<std::string> get(const std::string& url) override {
    auto it = files.find(url);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool put(const std::string& url, const std::string& bytes, const std::string&) override {
    if (fail) return false;
    files[url] = bytes;
    return true;
  }
};

HttpExchange languageReply(const std::string& url) {
  HttpExchange ex;
  ex.httpStatus = 200;
  ex.hasCode = true;
  ex.code = 0;
  ex.fields = OrderedJson{{"url", url}};
  return ex;
}
HttpExchange packReply(int status, const std::string& body, std::map<std::string, std::string> headers) {
  HttpExchange ex;
  ex.httpStatus = status;
  ex.body.assign(body.begin(), body.end());
  ex.headers = std::move(headers);
  return ex;
}

struct ServicePacks : ::testing::Test {
  QueuedTransport transport;
  HttpClient api{0, true};
  HttpClient download{2, false};
  ServiceLanguagePackSource source{api, download};
  FailingCache cache;
  std::shared_ptr<KeyValueStore> kv = std::make_shared<KeyValueStore>(
      PrefMap{}, std::make_shared<MemPlatform>(), std::make_shared<MemorySecureStore>());
  Localisation loc{&readLocaleAsset};
  void SetUp() override {
    api.setTransport(&transport);
    download.setTransport(&transport);
  }
};
}  // namespace

TEST(SplitUrl, Forms) {
  const auto a = splitUrl("https://cdn.test:8443/packs/ja.json?v=3&x=a%20b#frag");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "cdn.test");
  EXPECT_EQ(a->port, std::optional<int>(8443));
  EXPECT_EQ(a->path, "/packs/ja.json");
  EXPECT_EQ(a->query, (std::vector<std::pair<std::string, std::string>>{{"v", "3"}, {"x", "a b"}}));
  const auto b = splitUrl("http://[::1]");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  EXPECT_FALSE(b->port);
  EXPECT_EQ(b->path, "/");
  for (const char* bad : {"ftp://x/y", "cdn.test/ja.json", "https://:80/", "https://h:99999/", "https://h:8a/"})
    EXPECT_FALSE(splitUrl(bad)) << bad;
}

// The download runs across two replies that arrive later; the revision moves only when a new
// pack was applied, and the entity tag is kept only with a decoded, cached pack.
TEST_F(ServicePacks, ControllerAppliesPacksAcrossLaterReplies) {
  LocaleController c(loc, *kv, &source, &cache, {"ja", "JP", ""});
  c.initFromPreferences();
  EXPECT_EQ(c.state().locale, (Locale{"ja", "", ""}));
  EXPECT_EQ(c.state().revision, 0);
  EXPECT_FALSE(c.loadRemoteLanguage({"ja", "", ""}));  // one load per locale at a time

  ApiRequest req = transport.answer(languageReply("https://cdn.test:8443/ja.json?v=1"));
  EXPECT_EQ(req.name, "getLanguage");
  EXPECT_EQ(req.path, "/api/app/language");
  EXPECT_EQ(req.headers["Accept-Language"], "ja");
  // An undecodable pack: nothing kept, revision unchanged.
  req = transport.answer(packReply(200, "{broken", {{"ETag", "\"e1\""}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(req.name, "Download");
  EXPECT_EQ(req.host, std::optional<std::string>("cdn.test"));
  EXPECT_EQ(req.port, std::optional<int>(8443));
  EXPECT_EQ(req.path, "/ja.json");
  EXPECT_EQ(req.queryParams["v"], "1");
  EXPECT_TRUE(req.rawResponse);
  EXPECT_EQ(req.connectTimeout, std::optional<Millis>(Millis(5000)));
  EXPECT_EQ(req.headers.count("if-none-match"), 0u);
  EXPECT_EQ(c.state().revision, 0);
  EXPECT_FALSE(kv->contains("ja-eTag"));

  // A decoded pack that the file cache refuses: applied, but no entity tag kept.
  cache.fail = true;
  ASSERT_TRUE(c.loadRemoteLanguage({"ja", "", ""}));
  transport.answer(languageReply("https://cdn.test:8443/ja.json?v=1"));
  transport.answer(packReply(200, R"({"connect":"つなぐ"})", {{"ETag", "\"e2\""}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(c.state().revision, 1);
  EXPECT_EQ(loc.translate("connect"), "つなぐ");
  EXPECT_FALSE(kv->contains("ja-eTag"));

  // A new pack, cached: applied, revision up, entity tag and address kept.
  cache.fail = false;
  ASSERT_TRUE(c.loadRemoteLanguage({"ja", "", ""}));
  transport.answer(languageReply("https://cdn.test:8443/ja.json?v=1"));
  transport.answer(packReply(200, R"({"connect":"接続する"})", {{"ETag", "\"e3\""}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(c.state().revision, 2);
  EXPECT_EQ(loc.translate("connect"), "接続する");
  EXPECT_EQ(kv->readOr<std::string>("ja-eTag", ""), "\"e3\"");
  EXPECT_EQ(kv->readOr<std::string>("ja", ""), "https://cdn.test:8443/ja.json?v=1");
  EXPECT_EQ(cache.files.count("https://cdn.test:8443/ja.json?v=1"), 1u);

  // Not modified: the entity tag goes out, the pack and the revision stay.
  ASSERT_TRUE(c.loadRemoteLanguage({"ja", "", ""}));
  transport.answer(languageReply("https://cdn.test:8443/ja.json?v=1"));
  req = transport.answer(packReply(304, "", {}));
  EXPECT_EQ(req.headers["if-none-match"], "\"e3\"");
  EXPECT_EQ(c.state().revision, 2);
  EXPECT_EQ(loc.translate("connect"), "接続する");
  EXPECT_TRUE(transport.queue.empty());
}

// Switching to a language without a cached pack waits for the download; when it fails the local
// pack is used and the user is told.
TEST_F(ServicePacks, SwitchWaitsForTheDownloadThenFallsBack) {
  LocaleController c(loc, *kv, &source, nullptr, {"en", "US", ""});
  std::vector<std::string> toasts;
  c.setToast([&](const std::string& k) { toasts.push_back(k); });
  c.setLocale({"de", "DE", ""});
  EXPECT_EQ(c.state().locale, (Locale{"en", "", ""}));  // still waiting
  transport.answer(languageReply("https://cdn.test/de.json"));
  HttpExchange failed;
  failed.failureKind = static_cast<int>(HttpFailureKind::connectFailed);
  failed.failureMessage = "refused";
  transport.answer(failed);
  EXPECT_EQ(c.state().locale, (Locale{"de", "", ""}));
  EXPECT_EQ(toasts, std::vector<std::string>{"language_load_failed_use_local"});
  EXPECT_EQ(c.state().revision, 0);

  // A reply after the controller and texts are gone is dropped.
  {
    Localisation shortLived(&readLocaleAsset);
    auto gone = std::make_unique<LocaleController>(shortLived, *kv, &source, nullptr, Locale{"fr", "", ""});
    gone->setLocale({"fr", "", ""});
    gone.reset();
  }
  transport.answer(languageReply("https://cdn.test/fr.json"));
  EXPECT_TRUE(transport.queue.empty());
}

/*
 * Checks how a device locale becomes a supported one, how texts are looked up, and how a
 * downloaded language pack is laid over the local one. Localisation reads local packs through the
 * loader it is given and keeps a downloaded pack, its address and its entity tag in the key-value
 * store, from which a later instance can apply it again. LocaleController sits on top: it reads
 * the stored preferences, starts downloads and raises its revision when a remote pack is applied.
 * FakeSource answers inside the call, so results can be checked on the next line.
 */
#include "ui/shell/localisation.hpp"

#include <gtest/gtest.h>

#include "ui/shell/tests/test_support.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

using namespace tavo::ui;

namespace {
using tavo::ui::testing::MemPlatform;
using tavo::ui::testing::readLocaleAsset;
// Answers both steps before returning. A test changes resp or reply between downloads to play the
// next server answer.
struct FakeSource : LanguagePackSource {
  LanguagePackResponse resp{200, 0, "", "https://cdn.test/ja.json"};
  DownloadReply reply;
  int downloads = 0;
  std::string lastEtag;
  void getLanguage(const std::string&, ResponseCallback done) override { done(resp); }
  void download(const std::string&, const std::string& etag, DownloadCallback done) override {
    ++downloads;
    lastEtag = etag;
    done(reply);
  }
};

// Runs a download whose source answers at once and gives its result.
bool downloadNow(Localisation& loc, const Locale& l, KeyValueStore& kv, LanguagePackSource& src) {
  // Starts empty so that a callback that never came can be told from one that reported false.
  std::optional<bool> result;
  loc.downloadLanguagePack(l, kv, src, nullptr, [&](bool ok) { result = ok; });
  EXPECT_TRUE(result.has_value());
  return result.value_or(false);
}

struct LocalisationPacks : ::testing::Test {
  std::shared_ptr<KeyValueStore> kv = std::make_shared<KeyValueStore>(
      PrefMap{}, std::make_shared<MemPlatform>(), std::make_shared<MemorySecureStore>());
  Localisation loc{&readLocaleAsset};
};
}  // namespace

TEST(MatchLocale, Table) {
  struct Case {
    Locale in;
    Locale want;
  } cases[] = {
      {{"en", "GB", ""}, {"en", "", ""}},     {{"zh", "CN", ""}, {"zh", "TW", ""}},
      {{"zh", "HK", ""}, {"zh", "TW", ""}},   {{"es", "MX", ""}, {"es", "419", ""}},
      {{"pt", "PT", ""}, {"pt", "BR", ""}},   {{"iw", "IL", ""}, {"en", "", ""}},
      {{"in", "ID", ""}, {"id", "", ""}},     {{"xx", "", ""}, {"en", "", ""}},
      {{"zh", "", "Hant"}, {"zh", "TW", ""}}, {{"ja", "JP", ""}, {"ja", "", ""}},
  };
  // Regions collapse to the variant that is offered: zh_CN and zh_HK both become zh_TW, es_MX
  // becomes es_419. An unsupported language ends up as English.
  for (const auto& c : cases) EXPECT_EQ(matchLocale(c.in), c.want) << localeText(c.in);
  EXPECT_TRUE(isSupportedLocale({"en", "US", ""}));
  // Support means the locale itself is offered, not merely that matchLocale finds a substitute, so
  // zh_CN is false here though it maps to zh_TW.
  EXPECT_FALSE(isSupportedLocale({"zh", "CN", ""}));
  EXPECT_FALSE(isSupportedLocale({"es", "ES", ""}));
  EXPECT_EQ(assetCodeFor({"pt", "PT", ""}), "pt-br");
  EXPECT_EQ(std::string(supportedLanguageFor("ZH").tag), "zh-Hant");
  // The trailing space is part of the expected name.
  EXPECT_EQ(std::string(supportedLanguages()[5].displayName), "Português (BR) ");
  // The encoding suffix after the dot is dropped.
  EXPECT_EQ(parseLocale("zh_TW.UTF-8"), (Locale{"zh", "TW", ""}));
}

TEST(MatchLocale, RightToLeftLanguages) {
  struct Case {
    const char* text;
    bool rtl;
  } cases[] = {{"ar", true}, {"ar_EG.UTF-8", true}, {"AR", true}, {"iw_IL", true}, {"he", true},
               {"fa_IR", true}, {"ur", true},       {"en", false}, {"zh_TW", false}, {"th", false},
               {"", false}};
  // Direction follows the parsed language and not the matched one: iw is right to left even though
  // matchLocale turns iw_IL into English.
  for (const auto& c : cases) EXPECT_EQ(isRightToLeft(parseLocale(c.text)), c.rtl) << c.text;
}

// A key a pack lacks (every shipped pack holds them all; a pack read from elsewhere may not)
// falls back to the English text.
TEST(Localisation, AKeyThePackLacksFallsBackToEnglish) {
  auto kv = std::make_shared<KeyValueStore>(PrefMap{}, std::make_shared<MemPlatform>(),
                                            std::make_shared<MemorySecureStore>());
  // Replaces just the Japanese file with a one-text pack. The English file still comes from the
  // real assets, which the fallback needs.
  Localisation loc{[](const std::string& path) -> std::optional<std::string> {
    if (path.find("ja.arb") != std::string::npos) return std::string(R"({"@@locale": "ja", "connect": "接続"})");
    return readLocaleAsset(path);
  }};
  // False means that no downloaded pack was applied; the local one is in use all the same, as the
  // next check shows.
  EXPECT_FALSE(loc.applyLanguage({"ja", "", ""}, *kv, nullptr));
  EXPECT_EQ(loc.translate("connect"), "接続");
  EXPECT_EQ(loc.translate("network_unstable_retry"), "The network is unstable, please try again");
}

TEST_F(LocalisationPacks, TranslateFallsBackAndReplacesPlaceholders) {
  EXPECT_FALSE(loc.applyLanguage({"ja", "", ""}, *kv, nullptr));
  EXPECT_EQ(loc.translate("connect"), "接続");
  EXPECT_EQ(loc.translate("network_unstable_retry"), "ネットワークが不安定です。もう一度お試しください");
  // A key found in no pack is returned as it is, so a missing text shows up on screen as its key.
  EXPECT_EQ(loc.translate("no_such_key"), "no_such_key");
  EXPECT_EQ(loc.translate("home_invite_days", {{"days", "3"}}), "友達のコードを入力できるのはあと 3 日です");
  EXPECT_EQ(loc.translate("copyright", {{"year", "2026"}}), "© 2026 Tavo. All rights reserved.");
  // A replacement whose placeholder is not in the text changes nothing.
  EXPECT_EQ(loc.translate("connect", {{"absent", "x"}}), "接続");
  // Until the hooks are marked as installed this lookup returns the key, even though the pack is
  // already loaded.
  EXPECT_EQ(loc.translateWithoutContext("connect"), "connect");
  loc.setHooksInstalled(true);
  EXPECT_EQ(loc.translateWithoutContext("connect"), "接続");
}

TEST(LanguagePack, DecodingForms) {
  // The content is recognised as JSON despite leading white space and a plain text type. The entry
  // n is dropped because its value is not text.
  EXPECT_EQ(decodeLanguagePack(" \n{\"a\":\"b\",\"n\":1}", "text/plain"), (TextMap{{"a", "b"}}));
  const auto mp = nlohmann::json::to_msgpack(nlohmann::json{{"k", "v"}});
  EXPECT_EQ(decodeLanguagePack(std::string(mp.begin(), mp.end()), "application/msgpack"), (TextMap{{"k", "v"}}));
  EXPECT_TRUE(decodeLanguagePack("[1,2]", "application/json").empty());
  // 0xc1 is a byte that MessagePack never uses, so this can be neither of the two formats.
  EXPECT_TRUE(decodeLanguagePack("\xc1garbage", "").empty());
  EXPECT_TRUE(decodeLanguagePack("", "application/json").empty());
  // 20 KB of nested one-element arrays: refused before decoding, without exhausting the stack.
  const std::string deep(20 * 1024, '\x91');
  EXPECT_TRUE(decodeLanguagePack(deep + "\xc0", "application/msgpack").empty());
  // The same depth made of one-entry maps and without a content type, so the limit depends neither
  // on arrays nor on the declared type.
  EXPECT_TRUE(decodeLanguagePack(std::string(20 * 1024, '\x81') + "\xc0", "").empty());
}

TEST_F(LocalisationPacks, DownloadStoresEtagOnlyWithADecodedPack) {
  FakeSource src;
  // An undecodable body must not leave an entity tag behind: otherwise the next download is
  // answered 304 and the texts never arrive.
  src.reply = {200, {{"ETag", "\"v1\""}, {"Content-Type", "application/json"}}, "{broken", ""};
  EXPECT_FALSE(downloadNow(loc, {"ja", "", ""}, *kv, src));
  EXPECT_FALSE(kv->contains("ja-eTag"));
  EXPECT_FALSE(kv->contains("ja"));

  // Only the body changes; the entity tag that was not kept a moment ago is now stored.
  src.reply.body = R"({"connect":"せつぞく"})";
  EXPECT_TRUE(downloadNow(loc, {"ja", "", ""}, *kv, src));
  EXPECT_EQ(kv->readOr<std::string>("ja-eTag", ""), "\"v1\"");
  EXPECT_EQ(kv->readOr<std::string>("ja", ""), "https://cdn.test/ja.json");
  EXPECT_EQ(loc.translate("connect"), "せつぞく");
  EXPECT_EQ(loc.translate("home"), "ホーム");  // local pack underneath

  src.reply = {304, {}, "", ""};
  // False means nothing new was applied, which is the normal result of a 304 and not a loss of the
  // stored pack.
  EXPECT_FALSE(downloadNow(loc, {"ja", "", ""}, *kv, src));
  EXPECT_EQ(src.lastEtag, "\"v1\"");
  // The cached pack is applied again on the next start.
  Localisation fresh(&readLocaleAsset);
  // The new instance shares only the store with the old one and gets no file cache, so the text
  // must come from the store.
  EXPECT_TRUE(fresh.applyLanguage({"ja", "", ""}, *kv, nullptr));
  EXPECT_EQ(fresh.translate("connect"), "せつぞく");

  src.resp.code = 5;  // a service error means no remote pack
  EXPECT_FALSE(downloadNow(loc, {"ja", "", ""}, *kv, src));
  // A reply without a code is treated like an error code, not like success.
  src.resp.code.reset();
  EXPECT_FALSE(downloadNow(loc, {"ja", "", ""}, *kv, src));
}

TEST_F(LocalisationPacks, ControllerFollowsPreferencesAndFallsBack) {
  FakeSource src;
  // The address lookup still succeeds; it is the download that fails, which leaves the local packs
  // in use.
  src.reply = {500, {}, "", ""};
  // The preference is stored as text, not as a bool.
  kv->write("i18n_follow_system", std::string("false"));
  kv->write("i18n_language_code", std::string("zh"));
  kv->write("i18n_country_code", std::string("HK"));
  LocaleController c(loc, *kv, &src, nullptr, {"en", "US", ""});
  EXPECT_TRUE(c.state().followSystem);
  c.initFromPreferences();
  // The stored zh_HK goes through the same matching as a device locale and becomes zh_TW.
  EXPECT_EQ(c.state().locale, (Locale{"zh", "TW", ""}));
  EXPECT_FALSE(c.state().followSystem);
  EXPECT_EQ(loc.translate("connect"), "連線");

  std::vector<std::string> toasts;
  c.setToast([&](const std::string& k) { toasts.push_back(k); });
  c.setLocale({"de", "DE", ""});
  EXPECT_EQ(kv->readOr<std::string>("i18n_language_code", ""), "de");
  // The choice is stored and the local German text is used although the download failed; the toast
  // receives a text key, not a finished message.
  EXPECT_EQ(toasts, std::vector<std::string>{"language_load_failed_use_local"});
  EXPECT_EQ(loc.translate("home"), "Start");

  src.reply = {200, {{"content-type", "application/json"}}, R"({"home":"Startseite"})", ""};
  // Compared with the value before the load, so the check does not depend on how often the
  // revision moved earlier.
  const int before = c.state().revision;
  std::optional<bool> applied;
  EXPECT_TRUE(c.loadRemoteLanguage({"de", "", ""}, [&](bool ok) { applied = ok; }));
  EXPECT_EQ(applied, std::optional<bool>(true));
  EXPECT_EQ(c.state().revision, before + 1);
  EXPECT_EQ(loc.translate("home"), "Startseite");

  c.onSystemLocalesChanged({{"ja", "JP", ""}});  // ignored: not following the system
  EXPECT_EQ(c.state().locale.language, "de");
  c.followSystemLocale();
  EXPECT_TRUE(c.state().followSystem);
  // Back to the en_US given at construction: the ja_JP change above was not remembered for later
  // either.
  EXPECT_EQ(c.state().locale.language, "en");
}

namespace {
using namespace tavo::ui;
TEST(LocaleResolution, FollowsTheDeviceLanguageOnlyWhenAsked) {
  const auto sup = supportedLocales();
  LocaleState st;
  st.locale = Locale{"ja", "", ""};
  st.followSystem = true;
  // The device locale counts only when following is on and its language is supported: de_AT gives
  // de, while xx keeps the state's ja and does not fall to English as in matchLocale.
  struct Case {
    bool follow;
    std::optional<Locale> device;
    std::string wantLanguage;
  } cases[] = {
      {true, Locale{"de", "AT", ""}, "de"},
      {true, std::nullopt, "ja"},
      {false, Locale{"de", "AT", ""}, "ja"},
      {true, Locale{"xx", "", ""}, "ja"},
  };
  for (const auto& c : cases) {
    st.followSystem = c.follow;
    EXPECT_EQ(resolveAppLocale(st, c.device, sup).language, c.wantLanguage);
  }
  // The loader finds no file and no language is applied, so the app tag stays "en" while the
  // device locale is taken from the zh_TW passed in.
  Localisation loc([](const std::string&) { return std::optional<std::string>(); });
  LocaleSignals sig{"US", "x", "TW", "JP", "", ""};
  sig = withCurrentLocale(sig, loc, Locale{"zh", "TW", ""});
  EXPECT_EQ(sig.appLocaleTag, "en");
  EXPECT_EQ(sig.deviceLocale, "zh_TW");
  EXPECT_EQ(sig.mccRegion, "");
  EXPECT_EQ(sig.storeRegion, "US");
}
}  // namespace

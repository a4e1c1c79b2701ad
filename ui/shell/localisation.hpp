#pragma once
// Texts by key: language maps, supported languages, locale matching, language packs (local
// ".arb" assets overlaid with remote packs) and the locale controller.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/shell/prefs.hpp"

namespace tavo::ui {

struct Locale {
  std::string language;
  std::string country;  // empty when none
  std::string script;   // empty when none
  friend bool operator==(const Locale&, const Locale&) = default;
};

struct SupportedLanguage {
  const char* tag;
  const char* assetCode;
  const char* language;
  const char* country;  // "" when none
  const char* displayName;
};

const std::vector<SupportedLanguage>& supportedLanguages();
std::vector<Locale> supportedLocales();

std::string canonicalLanguage(std::string code);
std::string canonicalCountry(std::string code);
// language, then "-" and the country when there is one (en, zh-TW, es-419).
std::string localeTag(const Locale& l);
// language and country joined by "_" (en_US).
std::string localeText(const Locale& l);
// Parses "zh_TW", "zh-Hant-TW", "en" and similar forms.
Locale parseLocale(const std::string& text);

Locale matchLocale(const Locale& l);
std::string assetCodeFor(const Locale& l);
const SupportedLanguage& supportedLanguageFor(const std::string& languageCode);
bool isSupportedLocale(const Locale& l);
// Whether the language is written right to left (Arabic, Hebrew, Persian, Urdu): its pages
// are laid out mirrored.
bool isRightToLeft(const Locale& l);

using TextMap = std::map<std::string, std::string>;
// Ordered parameters: replaced in the order given.
using TextParams = std::vector<std::pair<std::string, std::string>>;

// Decodes JSON text; anything but an object gives an empty map. Only text values are kept.
TextMap safeJsonDecodeTexts(const std::string& text);
// A language pack body: JSON (by content type or a leading "{") else MessagePack.
TextMap decodeLanguagePack(const std::string& bytes, const std::string& contentType);

struct LanguagePackResponse {
  int httpStatus = 0;
  std::optional<std::int64_t> code;
  std::string message;
  std::string url;
};

struct DownloadReply {
  int status = 0;                             // 0: the exchange failed
  std::map<std::string, std::string> headers; // names as received
  std::string body;
  std::string error;
};

// The service side of language packs. Both calls answer once through their callback, later on
// the caller's event loop (or at once).
class LanguagePackSource {
 public:
  using ResponseCallback = std::function<void(LanguagePackResponse)>;
  using DownloadCallback = std::function<void(DownloadReply)>;
  virtual ~LanguagePackSource() = default;
  virtual void getLanguage(const std::string& tag, ResponseCallback done) = 0;
  virtual void download(const std::string& url, const std::string& etag, DownloadCallback done) = 0;
};

class HttpClient;
// Language packs through the service API client ("getLanguage") and the download client
// ("Download").
class ServiceLanguagePackSource : public LanguagePackSource {
 public:
  ServiceLanguagePackSource(HttpClient& api, HttpClient& download) : api_(api), download_(download) {}
  void getLanguage(const std::string& tag, ResponseCallback done) override;
  void download(const std::string& url, const std::string& etag, DownloadCallback done) override;

 private:
  HttpClient& api_;
  HttpClient& download_;
};

// An address split into the parts a request names; nullopt when it is not an http(s) address.
struct UrlParts {
  std::string host;
  std::optional<int> port;
  std::string path;  // "/" when empty
  std::vector<std::pair<std::string, std::string>> query;
};
std::optional<UrlParts> splitUrl(const std::string& url);

// File cache keyed by address.
class PackFileCache {
 public:
  virtual ~PackFileCache() = default;
  virtual std::optional<std::string> get(const std::string& url) = 0;
  virtual bool put(const std::string& url, const std::string& bytes, const std::string& etag) = 0;
};

class Localisation {
 public:
  using AssetReader = std::function<std::optional<std::string>(const std::string& path)>;
  explicit Localisation(AssetReader reader) : reader_(std::move(reader)) {}

  std::string translate(const std::string& key, const TextParams& params = {}) const;
  // Before the transport hooks are installed texts are not available: the key itself.
  std::string translateWithoutContext(const std::string& key) const;
  // With the current localisations, English when none was loaded.
  std::string translateWithDefaultLocale(const std::string& key) const { return translate(key); }
  void setHooksInstalled(bool v) { hooksInstalled_ = v; }

  void ensureEnglishFallback();
  TextMap loadLocaleAsset(const Locale& l);
  TextMap getCachedLanguageMap(const Locale& l, const KeyValueStore& store, PackFileCache* cache);
  bool applyLanguage(const Locale& l, const KeyValueStore& store, PackFileCache* cache);
  // done(true) once a new pack was applied; done is called exactly once. The store, source and
  // cache must outlive the call; a reply arriving after this object is gone is dropped.
  void downloadLanguagePack(const Locale& l, KeyValueStore& store, LanguagePackSource& source,
                            PackFileCache* cache, std::function<void(bool)> done);

  const std::optional<Locale>& current() const { return current_; }
  Locale currentOrEnglish() const { return current_ ? *current_ : Locale{"en", "", ""}; }
  const TextMap& currentMap() const { return currentMap_; }
  const TextMap& fallbackMap() const { return fallbackMap_; }

 private:
  AssetReader reader_;
  TextMap currentMap_;
  TextMap fallbackMap_;
  std::optional<Locale> current_;
  bool fallbackTried_ = false;
  bool hooksInstalled_ = false;
  bool applyDownloadedPack(const Locale& l, const std::string& url, const DownloadReply& reply,
                           KeyValueStore& store, PackFileCache* cache);
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

struct LocaleState {
  Locale locale;
  bool followSystem = true;
  int revision = 0;
  friend bool operator==(const LocaleState&, const LocaleState&) = default;
};

// The locale the root view uses: while following the system and with a known device locale,
// the first supported locale with the device's canonical language; otherwise the state's.
Locale resolveAppLocale(const LocaleState& state, const std::optional<Locale>& device,
                        const std::vector<Locale>& supported);

// The six locale texts carried into the VPN inputs and each request's client information.
struct LocaleSignals {
  std::string storeRegion;
  std::string mccRegion;  // always empty on this platform
  std::string localeCountry;
  std::string timezoneCountry;
  std::string appLocaleTag;
  std::string deviceLocale;
};
// Fills the two texts made anew at each use: the current localisations' tag ("-" joined) and
// the device locale's own text ("_" joined).
LocaleSignals withCurrentLocale(LocaleSignals gathered, const Localisation& loc, const Locale& device);

class LocaleController {
 public:
  using Listener = std::function<void(const LocaleState&)>;
  using Toast = std::function<void(const std::string& key)>;
  LocaleController(Localisation& loc, KeyValueStore& store, LanguagePackSource* source,
                   PackFileCache* cache, Locale deviceLocale);

  const LocaleState& state() const { return state_; }
  void setListener(Listener l) { listener_ = std::move(l); }
  void setToast(Toast t) { toast_ = std::move(t); }

  void initFromPreferences();
  // done (when given) runs once the new state is set.
  void setLocale(const Locale& l, std::function<void()> done = nullptr);
  void followSystemLocale(std::function<void()> done = nullptr);
  void applyLocaleChoice(const std::optional<Locale>& choice, std::function<void()> done = nullptr);
  void switchLanguage(const Locale& target, bool followSystem, std::function<void()> done = nullptr);
  void onSystemLocalesChanged(const std::vector<Locale>& locales);
  // Starts a download of the locale's pack; false at once when one is already running (done is
  // then not called). done(true) once the pack was applied and the revision increased.
  bool loadRemoteLanguage(const Locale& l, std::function<void(bool)> done = nullptr);
  void setDeviceLocale(Locale l) { device_ = std::move(l); }

 private:
  void setState(LocaleState s);
  Localisation& loc_;
  KeyValueStore& store_;
  LanguagePackSource* source_;
  PackFileCache* cache_;
  Locale device_;
  LocaleState state_;
  std::set<std::string> inProgress_;
  Listener listener_;
  Toast toast_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavo::ui

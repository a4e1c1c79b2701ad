/*
 * Chooses the app's language, supplies its translated texts and refreshes them from downloaded
 * packs. LocaleController matches the wanted locale to the supported table, has Localisation merge
 * the bundled asset with cached texts, and starts a download whose result replaces the current map
 * and is saved for later runs. The download takes two network steps, first the pack's address and
 * then its bytes, both answered by ServiceLanguagePackSource. Callbacks that may outlive
 * Localisation or LocaleController check a weak handle before touching the object.
 */
#include "ui/shell/localisation.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "lib/msgpack/msgpack.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui {

using ojson = nlohmann::ordered_json;

// Order matters: the first row is what supportedLanguageFor returns for an unknown code, and
// matchLocale prefers earlier rows of a language. The static list lives for the whole run, so
// references into it stay valid.
const std::vector<SupportedLanguage>& supportedLanguages() {
  static const std::vector<SupportedLanguage> langs = {
      {"en", "en", "en", "", "English"},
      {"zh-Hant", "zh-hant", "zh", "TW", "繁體中文"},
      {"ja", "ja", "ja", "", "日本語"},
      {"ko", "ko", "ko", "", "한국어"},
      {"es", "es", "es", "419", "Español (LatAm)"},
      {"pt-BR", "pt-br", "pt", "BR", "Português (BR) "},
      {"de", "de", "de", "", "Deutsch"},
      {"fr", "fr", "fr", "", "Français"},
      {"id", "id", "id", "", "Bahasa Indonesia"},
      {"tr", "tr", "tr", "", "Türkçe"},
      {"ru", "ru", "ru", "", "Русский"},
      {"vi", "vi", "vi", "", "Tiếng Việt"},
      {"ar", "ar", "ar", "", "العربية"},
      {"th", "th", "th", "", "ไทย"},
  };
  return langs;
}

// Scripts are left empty, so zh-Hant-TW misses the exact step of matchLocale and is found by
// language and country instead.
std::vector<Locale> supportedLocales() {
  std::vector<Locale> out;
  for (const auto& l : supportedLanguages()) out.push_back({l.language, l.country, ""});
  return out;
}

static std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of UTF-8 text can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
static std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
static bool ieq(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Maps retired or alternative codes to one form, so that in and id compare equal. The lookup is
// case-sensitive and expects lower case; unknown codes pass through.
std::string canonicalLanguage(std::string code) {
  static const std::map<std::string, std::string> repl = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
      {"tl", "fil"}, {"no", "nb"}, {"sh", "sr"}};
  auto it = repl.find(code);
  return it == repl.end() ? code : it->second;
}

// The same for countries, in upper case: ZR becomes CD.
std::string canonicalCountry(std::string code) {
  static const std::map<std::string, std::string> repl = {
      {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  auto it = repl.find(code);
  return it == repl.end() ? code : it->second;
}

// This hyphen form is the key for stored packs and the tag sent to the service, so changing it
// would orphan saved texts. localeText's underscore form keys the downloads in progress. Both
// leave the script out.
std::string localeTag(const Locale& l) {
  return l.country.empty() ? l.language : l.language + "-" + l.country;
}
std::string localeText(const Locale& l) {
  return l.country.empty() ? l.language : l.language + "_" + l.country;
}

// Splits at _ and -, and stops at the first . or @, which begin an encoding or modifier. For
// example, zh_Hant_TW.UTF-8 gives language zh, script Hant and country TW. Text without a usable
// language gives English.
Locale parseLocale(const std::string& text) {
  Locale l;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '_' || c == '-' || c == '.' || c == '@') {
      if (c == '.' || c == '@') break;
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last part is still in cur here. A blank one may be added, as for "en_", and the loop below
  // skips it.
  if (!text.empty() && text.find_first_of(".@") == std::string::npos) parts.push_back(cur);
  else if (!cur.empty()) parts.push_back(cur);
  if (parts.empty()) return {"en", "", ""};
  l.language = lower(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    // Length alone tells a script from a country: four characters make a script, any other
    // non-empty part a country, so es-419 gets country 419.
    if (parts[i].size() == 4) l.script = std::string(1, static_cast<char>(std::toupper(parts[i][0]))) + lower(parts[i].substr(1));
    else if (!parts[i].empty()) l.country = upper(parts[i]);
  }
  // C and POSIX name the system's neutral locale, not a language, so they count as English.
  if (l.language == "c" || l.language == "posix" || l.language.empty()) return {"en", "", ""};
  return l;
}

// Goes from the tightest match to the loosest and returns a supported entry, or plain en when the
// language is unknown. For example, es-MX has no entry of its own and ends at es-419 in the last
// step.
Locale matchLocale(const Locale& in) {
  const auto sup = supportedLocales();
  const std::string lang = canonicalLanguage(in.language);
  const std::string country = canonicalCountry(in.country);
  // 1. exact (language, script, country)
  for (const auto& s : sup)
    if (canonicalLanguage(s.language) == lang && s.script == in.script &&
        canonicalCountry(s.country) == country)
      return s;
  // 2. same language and country
  if (!in.country.empty())
    for (const auto& s : sup)
      if (canonicalLanguage(s.language) == lang &&
          (canonicalCountry(s.country) == country || ieq(canonicalCountry(s.country), country)))
        return s;
  // 3. same language and script
  if (!in.script.empty())
    for (const auto& s : sup)
      if (canonicalLanguage(s.language) == lang && (s.script == in.script || ieq(s.script, in.script)))
        return s;
  // 4. first of the language, with the Chinese regions
  std::optional<Locale> first;
  for (const auto& s : sup) {
    if (canonicalLanguage(s.language) != lang) continue;
    if (!first) first = s;
  }
  if (lang == "zh" && first) {
    const std::string c = upper(country);
    // Walks the supported list, not the given set, so the list's order decides among several hits.
    // HK finds the TW entry this way.
    auto pick = [&](std::initializer_list<const char*> set) -> std::optional<Locale> {
      for (const auto& s : sup)
        if (canonicalLanguage(s.language) == lang)
          for (const char* x : set)
            if (s.country == x) return s;
      return std::nullopt;
    };
    if (c == "TW" || c == "HK" || c == "MO") {
      if (auto p = pick({"TW", "HK", "MO"})) return *p;
    } else if (c == "CN" || c == "SG") {
      if (auto p = pick({"CN", "SG"})) return *p;
    }
  }
  if (first) return *first;
  return {"en", "", ""};
}

// The country plays no part: pt-PT and pt-BR share one asset. An unknown language gets the English
// asset, so loadLocaleAsset then returns English texts.
std::string assetCodeFor(const Locale& l) {
  const std::string lang = canonicalLanguage(l.language);
  for (const auto& s : supportedLanguages())
    if (s.language == lang) return s.assetCode;
  return "en";
}

// Expects a bare language code in any case: PT finds Portuguese, while pt-BR matches no row and
// gives English.
const SupportedLanguage& supportedLanguageFor(const std::string& code) {
  const std::string c = lower(code);
  for (const auto& s : supportedLanguages())
    if (s.language == c) return s;
  return supportedLanguages().front();
}

// Lower-casing comes before canonicalising because the replacement table has lower-case keys; IW
// thus becomes he and counts as right-to-left.
bool isRightToLeft(const Locale& l) {
  const std::string lang = canonicalLanguage(lower(l.language));
  return lang == "ar" || lang == "he" || lang == "fa" || lang == "ur";
}

// A row without a country accepts every region, so en-GB passes; a row with one demands it, so
// pt-PT does not.
bool isSupportedLocale(const Locale& l) {
  const std::string lang = canonicalLanguage(l.language);
  const std::string country = canonicalCountry(l.country);
  for (const auto& s : supportedLocales())
    if (canonicalLanguage(s.language) == lang && (s.country.empty() || canonicalCountry(s.country) == country))
      return true;
  return false;
}

// Entries that are not strings are skipped, which drops the "@" metadata objects of ARB files.
static TextMap textEntries(const ojson& j) {
  TextMap out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

TextMap safeJsonDecodeTexts(const std::string& text) {
  // The false argument makes parse return a discarded value instead of throwing. Callers see an
  // empty map both for invalid JSON and for JSON that is not an object.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) {
    logError("[JsonUtil] safeJsonDecode error", "invalid JSON");
    return {};
  }
  return textEntries(j);
}

namespace {
constexpr int kPackDepthLimit = 16;
}  // namespace

// Returns an empty map for every failure, so callers need only one test. A pack counts as JSON by
// its content type or else by a leading brace. The brace cannot hide a MessagePack map, since byte
// 0x7B is the integer 123 there.
TextMap decodeLanguagePack(const std::string& bytes, const std::string& contentType) {
  if (bytes.empty()) return {};
  bool isJson = lower(contentType).find("json") != std::string::npos;
  if (!isJson) {
    auto p = bytes.find_first_not_of(" \t\n\r");
    isJson = p != std::string::npos && bytes[p] == '{';
  }
  if (!isJson) {
    // The pack is a map of texts: a few levels suffice. Deeper nesting is refused before
    // decoding, which would otherwise recurse once per level.
    tavo::msgpack::Reader r(std::string_view(bytes), kPackDepthLimit);
    if (auto st = r.skip(); !st) {
      logError("[LanguagePackLoader] decode language package failed", st.error().message);
      return {};
    }
  }
  // Both decoders throw on malformed input, and a value that is not a map is thrown by hand to
  // share the same log and empty result.
  try {
    ojson j = isJson ? ojson::parse(bytes) : ojson::from_msgpack(bytes);
    if (!j.is_object()) throw std::runtime_error("language package is not a map");
    return textEntries(j);
  } catch (const std::exception& e) {
    logError("[LanguagePackLoader] decode language package failed", e.what());
    return {};
  }
}

// Looks in the current map, then the English fallback, and finally shows the key itself, so a
// missing text stays visible.
std::string Localisation::translate(const std::string& key, const TextParams& params) const {
  std::string text;
  if (auto it = currentMap_.find(key); it != currentMap_.end()) text = it->second;
  else if (auto f = fallbackMap_.find(key); f != fallbackMap_.end()) text = f->second;
  else text = key;
  for (const auto& [name, value] : params) {
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // cannot loop forever.
    const std::string ph = "{" + name + "}";
    for (size_t pos = text.find(ph); pos != std::string::npos; pos = text.find(ph, pos + value.size()))
      text.replace(pos, ph.size(), value);
  }
  return text;
}

// Compares languages only and takes the first hit in the given list. With no device locale or no
// hit, the stored locale stays.
Locale resolveAppLocale(const LocaleState& state, const std::optional<Locale>& device,
                        const std::vector<Locale>& supported) {
  if (state.followSystem && device) {
    const std::string lang = canonicalLanguage(device->language);
    for (const auto& s : supported)
      if (canonicalLanguage(s.language) == lang) return s;
  }
  return state.locale;
}

LocaleSignals withCurrentLocale(LocaleSignals s, const Localisation& loc, const Locale& device) {
  s.mccRegion.clear();
  s.appLocaleTag = localeTag(loc.currentOrEnglish());
  s.deviceLocale = localeText(device);
  return s;
}

std::string Localisation::translateWithoutContext(const std::string& key) const {
  return hooksInstalled_ ? translate(key) : key;
}

// The flag is set before the read, so a missing asset is tried and logged once, not on each
// language change.
void Localisation::ensureEnglishFallback() {
  if (fallbackTried_) return;
  fallbackTried_ = true;
  auto text = reader_ ? reader_("assets/locale/en.arb") : std::nullopt;
  if (!text) {
    logError("[LanguageUtil] load assets/locale/en.arb failed", "asset not found");
    return;
  }
  fallbackMap_ = safeJsonDecodeTexts(*text);
}

// An empty map tells switchLanguage that no bundled texts exist and that it must fall back to
// English.
TextMap Localisation::loadLocaleAsset(const Locale& l) {
  const std::string path = "assets/locale/" + assetCodeFor(l) + ".arb";
  auto text = reader_ ? reader_(path) : std::nullopt;
  if (!text) {
    logError("[LanguageUtil] load locale asset failed: " + path, "asset not found");
    return {};
  }
  return safeJsonDecodeTexts(*text);
}

// Looks first at the texts saved under "lang-" plus the tag, then at the cached file whose address
// is saved under the tag itself. For pt-BR the keys are lang-pt-BR and pt-BR. An empty or
// undecodable first source leads on to the second.
TextMap Localisation::getCachedLanguageMap(const Locale& l, const KeyValueStore& store, PackFileCache* cache) {
  const std::string tag = localeTag(l);
  TextMap out;
  const auto cached = store.readOr<std::string>("lang-" + tag, "");
  if (!cached.empty()) {
    out = safeJsonDecodeTexts(cached);
    if (!out.empty()) return out;
  }
  const auto url = store.readOr<std::string>(tag, "");
  if (!url.empty() && cache) {
    if (auto bytes = cache->get(url)) out = safeJsonDecodeTexts(*bytes);
  }
  return out;
}

// The result says whether cached texts were found, not whether the language was applied: with the
// bundled asset alone the map is replaced and false returned. switchLanguage reads false as a
// reason to wait for the download.
bool Localisation::applyLanguage(const Locale& l, const KeyValueStore& store, PackFileCache* cache) {
  ensureEnglishFallback();
  TextMap merged = loadLocaleAsset(l);
  TextMap cached = getCachedLanguageMap(l, store, cache);
  for (auto& [k, v] : cached) merged[k] = v;
  if (merged.empty()) {
    // With no texts for the locale English takes over; if that is empty too, the previous map and
    // locale stay.
    if (!fallbackMap_.empty()) {
      currentMap_ = fallbackMap_;
      current_ = Locale{"en", "", ""};
    }
    return false;
  }
  currentMap_ = std::move(merged);
  if (isSupportedLocale(l)) current_ = l;
  return !cached.empty();
}

// Asks for the pack's address, then fetches it. done gets true only when new texts were applied;
// an unchanged pack gives false, like a failure. The weak handle guards this object alone, so
// store, source and cache must outlive the exchange.
void Localisation::downloadLanguagePack(const Locale& l, KeyValueStore& store, LanguagePackSource& source,
                                        PackFileCache* cache, std::function<void(bool)> done) {
  const std::string tag = localeTag(l);
  auto finish = [done](bool ok) {
    if (done) done(ok);
  };
  std::weak_ptr<int> alive = alive_;
  try {
    source.getLanguage(tag, [this, alive, l, tag, &store, &source, cache, finish](LanguagePackResponse resp) {
      if (alive.expired()) return finish(false);
      if (!resp.code || *resp.code != 0 || resp.url.empty()) return finish(false);
      // Sent along so that the server can answer 304 when the saved pack is still current.
      const std::string etag = store.readOr<std::string>(tag + "-eTag", "");
      try {
        source.download(resp.url, etag, [this, alive, l, url = resp.url, &store, cache, finish](DownloadReply reply) {
          if (alive.expired()) return finish(false);
          // An exception from applying the pack is caught here so that finish is still called and
          // the caller's download does not stay marked as running.
          bool ok = false;
          try {
            ok = applyDownloadedPack(l, url, reply, store, cache);
          } catch (const std::exception& e) {
            logError("[LanguagePackLoader] http request error", e.what());
          }
          finish(ok);
        });
      } catch (const std::exception& e) {
        logError("[LanguagePackLoader] http request error", e.what());
        finish(false);
      }
    });
  } catch (const std::exception& e) {
    logError("[LanguagePackLoader] http request error", e.what());
    finish(false);
  }
}

bool Localisation::applyDownloadedPack(const Locale& l, const std::string& url, const DownloadReply& reply,
                                       KeyValueStore& store, PackFileCache* cache) {
  const std::string tag = localeTag(l);
  if (reply.status == 0) {
    logError("[LanguagePackLoader] http request error", reply.error);
    return false;
  }
  if (reply.status == 304) {
    logInfo("[LanguagePackLoader] language package not modified for " + tag);
    return false;
  }
  if (reply.status != 200) return false;
  std::map<std::string, std::string> headers;
  // Header names are lower-cased because HTTP treats them without regard to case; ETag and etag
  // must both be found below.
  for (const auto& [k, v] : reply.headers) headers[lower(k)] = v;
  // A missing content type reads as an empty string, and the decoder then judges by the first
  // character.
  const TextMap pack = decodeLanguagePack(reply.body, headers["content-type"]);
  // The address and entity tag are kept only once the pack decoded and sits in the
  // cache: an entity tag without its pack would turn every later download into a 304
  // that never brings the texts.
  if (pack.empty()) return false;
  // Starting from the bundled asset keeps texts that the pack lacks; where both have a key, the
  // pack wins.
  TextMap merged = loadLocaleAsset(l);
  for (const auto& [k, v] : pack) merged[k] = v;
  currentMap_ = std::move(merged);
  current_ = l;
  const std::string packJson = ojson(pack).dump();
  bool saved = store.write("lang-" + tag, packJson);
  // The cache gets re-encoded JSON, not the body received, since getCachedLanguageMap reads it
  // with the JSON decoder and the body may be MessagePack. put stands first in the condition so
  // that it runs even if the store write failed.
  if (cache) saved = cache->put(url, packJson, headers["etag"]) && saved;
  if (saved) {
    store.write(tag, url);
    store.write(tag + "-eTag", headers["etag"]);
  } else {
    logError("[LanguagePackLoader] save language package to cache failed", "write failed");
  }
  // A failed save still counts as success, because the new texts are already in use.
  return true;
}

LocaleController::LocaleController(Localisation& loc, KeyValueStore& store, LanguagePackSource* source,
                                   PackFileCache* cache, Locale deviceLocale)
    : loc_(loc), store_(store), source_(source), cache_(cache), device_(std::move(deviceLocale)) {
  state_ = {matchLocale(device_), true, 0};
}

// The listener hears only real changes; an equal state is dropped.
void LocaleController::setState(LocaleState s) {
  if (s == state_) return;
  state_ = std::move(s);
  if (listener_) listener_(state_);
}

void LocaleController::initFromPreferences() {
  const auto fs = store_.readOr<std::string>("i18n_follow_system", "");
  // A missing setting means follow the system, so a first start uses the device's language.
  const bool follow = fs.empty() || fs == "true";
  Locale target;
  const auto lang = store_.readOr<std::string>("i18n_language_code", "");
  if (follow || lang.empty()) target = matchLocale(device_);
  else target = matchLocale({lang, store_.readOr<std::string>("i18n_country_code", ""), ""});
  loc_.applyLanguage(target, store_, cache_);
  setState({target, follow, state_.revision});
  // Local texts serve in the meantime; a successful download raises the revision, which tells the
  // listener to refresh.
  loadRemoteLanguage(target);
}

// The user's choice is stored in canonical form before matching, so pt-PT stays saved as PT
// although pt-BR is shown. The matching is repeated at the next start.
void LocaleController::setLocale(const Locale& l, std::function<void()> done) {
  store_.write("i18n_follow_system", std::string("false"));
  store_.write("i18n_language_code", canonicalLanguage(l.language));
  store_.write("i18n_country_code", canonicalCountry(l.country));
  switchLanguage(matchLocale(l), false, std::move(done));
}

// The saved language and country stay in the store; initFromPreferences ignores them while
// following is on.
void LocaleController::followSystemLocale(std::function<void()> done) {
  store_.write("i18n_follow_system", std::string("true"));
  switchLanguage(matchLocale(device_), true, std::move(done));
}

void LocaleController::applyLocaleChoice(const std::optional<Locale>& choice, std::function<void()> done) {
  if (choice) setLocale(*choice, std::move(done));
  else followSystemLocale(std::move(done));
}

// With cached texts the switch is immediate and the download runs behind it. Without them the
// state changes only once the download has ended or could not start, and done waits for that.
void LocaleController::switchLanguage(const Locale& target, bool followSystem, std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  if (loc_.applyLanguage(target, store_, cache_)) {
    setState({target, followSystem, state_.revision});
    loadRemoteLanguage(target);
    return finish();
  }
  // Used when no pack could be had: bundled texts if the locale has an asset, else English, with a
  // different notice for each.
  auto fallBack = [this, target, followSystem, finish] {
    if (!loc_.loadLocaleAsset(target).empty()) {
      loc_.applyLanguage(target, store_, cache_);
      setState({target, followSystem, state_.revision});
      if (toast_) toast_("language_load_failed_use_local");
      return finish();
    }
    const Locale en{"en", "", ""};
    loc_.applyLanguage(en, store_, cache_);
    setState({en, followSystem, state_.revision});
    if (toast_) toast_("language_load_failed_use_english");
    finish();
  };
  std::weak_ptr<int> alive = alive_;
  const bool started = loadRemoteLanguage(target, [this, alive, target, followSystem, fallBack, finish](bool ok) {
    if (alive.expired()) return;
    if (!ok) return fallBack();
    // The revision is read at this moment, after loadRemoteLanguage raised it, so the increase is
    // kept.
    setState({target, followSystem, state_.revision});
    finish();
  });
  // Nothing started means the callback above will not run, so the fallback has to be called here
  // or done would be lost.
  if (!started) fallBack();
}

// A language picked by the user is left alone; otherwise the first locale in the list counts as
// the device's.
void LocaleController::onSystemLocalesChanged(const std::vector<Locale>& locales) {
  if (locales.empty() || !state_.followSystem) return;
  device_ = locales.front();
  const Locale target = matchLocale(locales.front());
  loc_.applyLanguage(target, store_, cache_);
  setState({target, state_.followSystem, state_.revision});
  loadRemoteLanguage(target);
}

// Returns false, without calling done, when there is no source or the same locale is already being
// fetched.
bool LocaleController::loadRemoteLanguage(const Locale& l, std::function<void(bool)> done) {
  const std::string key = localeText(l);
  if (!source_ || inProgress_.count(key)) return false;
  // Marked before the call because a download that fails at once reports back before it returns;
  // marking afterwards would leave the key set and block this locale.
  inProgress_.insert(key);
  std::weak_ptr<int> alive = alive_;
  loc_.downloadLanguagePack(l, store_, *source_, cache_, [this, alive, key, done](bool ok) {
    if (alive.expired()) return;
    inProgress_.erase(key);
    if (ok) {
      LocaleState s = state_;
      s.revision += 1;
      setState(s);
    }
    if (done) done(ok);
  });
  return true;
}

// Decodes form-style query text: a+b%21 gives "a b!". A % without two hex digits after it is kept
// as it stands.
static std::string percentDecode(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Takes an http or https address apart. After the scheme, h:8443/a?x=1&y#z gives host h, port
// 8443, path /a, and the query pairs x with 1 and y with an empty text. Other schemes, an empty
// host or a bad port give nullopt.
std::optional<UrlParts> splitUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = url.substr(schemeEnd + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  // A query may follow the host without a slash; the path then becomes "/" below.
  const auto authEnd = rest.find_first_of("/?");
  std::string authority = rest.substr(0, authEnd);
  std::string tail = authEnd == std::string::npos ? std::string() : rest.substr(authEnd);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  UrlParts u;
  std::string portText;
  // A bracketed IPv6 host has colons of its own, so the port is sought only after the bracket:
  // [::1]:80 gives ::1 and 80.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    // Five digits at most keep stoi from overflowing; 99999 gets through here and is refused by
    // the range test.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int port = std::stoi(portText);
    if (port < 1 || port > 65535) return std::nullopt;
    u.port = port;
  }
  const auto q = tail.find('?');
  u.path = tail.substr(0, q);
  if (u.path.empty()) u.path = "/";
  if (q != std::string::npos) {
    std::string query = tail.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
      const auto amp = query.find('&', pos);
      const std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (!item.empty()) {
        const auto eq = item.find('=');
        // Only the first = separates, so a=b=c gives a and b=c. Splitting comes before decoding,
        // so an encoded & or = stays part of its text.
        u.query.emplace_back(percentDecode(item.substr(0, eq)),
                             eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1)));
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  return u;
}

// The address is filled only from a string field named url; without it downloadLanguagePack gives
// up.
void ServiceLanguagePackSource::getLanguage(const std::string& tag, ResponseCallback done) {
  ApiGetOptions o;
  o.headers["Accept-Language"] = tag;
  api_.apiGet("getLanguage", "/api/app/language", o, [done](ApiOutcome out) {
    LanguagePackResponse r;
    if (out.response) {
      r.httpStatus = out.response->httpStatus;
      r.code = out.response->code;
      r.message = out.response->message;
      const auto& data = out.response->data;
      if (data.is_object() && data.contains("url") && data["url"].is_string()) r.url = data["url"].get<std::string>();
    } else {
      r.message = out.stateError;
    }
    if (done) done(std::move(r));
  });
}

void ServiceLanguagePackSource::download(const std::string& url, const std::string& etag, DownloadCallback done) {
  const auto parts = splitUrl(url);
  if (!parts) {
    // Status 0 stands for an exchange that did not complete, and applyDownloadedPack logs the
    // error text that comes with it.
    if (done) done(DownloadReply{0, {}, {}, "invalid address: " + url});
    return;
  }
  ApiGetOptions o;
  o.host = parts->host;
  o.port = parts->port;
  o.rawResponse = true;
  o.connectTimeout = Millis(5000);
  if (!etag.empty()) o.headers["if-none-match"] = etag;
  for (const auto& [k, v] : parts->query) o.queryParams[k] = v;
  download_.apiGet("Download", parts->path, o, [done](ApiOutcome out) {
    DownloadReply r;
    if (!out.response) {
      r.error = out.stateError;
    } else if (out.response->data.is_object() && out.response->data.contains("error") &&
               out.response->code && *out.response->code == out.response->httpStatus) {
      // The client's own failure response: the exchange did not complete.
      const auto& e = out.response->data["error"];
      r.error = e.is_string() ? e.get<std::string>() : e.dump();
    } else {
      // Every completed exchange is passed on with its status, 304 and server errors included;
      // applyDownloadedPack decides what each means.
      r.status = out.response->httpStatus;
      r.headers = out.response->headers;
      r.body.assign(out.response->rawBody.begin(), out.response->rawBody.end());
    }
    if (done) done(std::move(r));
  });
}

}  // namespace tavo::ui

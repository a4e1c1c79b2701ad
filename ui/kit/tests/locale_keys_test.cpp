// English holds every text key the code shows: the keys of QML `shell.tr("…")` calls, of C++
// `translate("…")` calls and notices, and the routes' names (page titles).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "ui/kit/tests/source_text.hpp"

namespace {

namespace fs = std::filesystem;

using tavo::ui::kit::testing::slurp;

TEST(LocaleKeys, EnglishHasEveryKeyTheCodeUses) {
  const fs::path ui = fs::path(TAVO_LOCALE_DIR).parent_path().parent_path();
  const auto en = nlohmann::json::parse(slurp(fs::path(TAVO_LOCALE_DIR) / "en.arb"));
  const std::regex qml(R"re(shell\.tr\(\s*"([a-z0-9_]+)")re");
  const std::regex cpp(R"re((?:translate|tr)\(\s*"([a-z0-9_]+)"|"(notice_[a-z0-9_]+)")re");
  const std::regex route(R"re(\{"/[^"]*", "([a-z_]+)")re");
  std::set<std::string> missing;
  std::size_t seen = 0;
  auto collect = [&](const std::string& text, const std::regex& re, const std::string& where) {
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      const std::string key = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      ++seen;
      if (!en.contains(key)) missing.insert(key + " (" + where + ")");
    }
  };
  for (const auto& e : fs::recursive_directory_iterator(ui)) {
    const auto& p = e.path();
    const std::string s = p.string();
    if (!e.is_regular_file() || s.find("/tests/") != std::string::npos) continue;
    if (p.extension() == ".qml") collect(slurp(p), qml, p.filename().string());
    else if (p.extension() == ".cpp" || p.extension() == ".hpp") collect(slurp(p), cpp, p.filename().string());
  }
  collect(slurp(ui / "shell/router.cpp"), route, "routes");
  EXPECT_GT(seen, 20u);
  std::string list;
  for (const auto& m : missing) list += m + "\n";
  EXPECT_TRUE(missing.empty()) << "keys missing from en.arb:\n" << list;
}

// A key given twice in one file silently takes its last text (two changes that each added
// the same key with their own wording did exactly that).
TEST(LocaleKeys, NoFileGivesAKeyTwice) {
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(TAVO_LOCALE_DIR)) {
    if (e.path().extension() != ".arb") continue;
    ++files;
    std::set<std::string> keys, twice;
    int depth = 0;
    auto cb = [&](int d, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
      (void)d;
      if (ev == nlohmann::json::parse_event_t::object_start) ++depth;
      if (ev == nlohmann::json::parse_event_t::object_end) --depth;
      if (ev == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
        twice.insert(parsed.get<std::string>());
      return true;
    };
    nlohmann::json::parse(slurp(e.path()), cb);
    std::string list;
    for (const auto& k : twice) list += k + "\n";
    EXPECT_TRUE(twice.empty()) << e.path().filename() << " gives these keys more than once:\n" << list;
  }
  EXPECT_GT(files, 1u);
}

}  // namespace

namespace {

std::set<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"re(\{([A-Za-z0-9_]+)\})re");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

// A translation names a key English has and fills the same placeholders: a placeholder it
// lacks (or misspells) would show its raw name or drop the value.
TEST(LocaleKeys, TranslationsKeepEnglishKeysAndPlaceholders) {
  const auto en = nlohmann::json::parse(slurp(fs::path(TAVO_LOCALE_DIR) / "en.arb"));
  std::size_t checked = 0;
  for (const auto& e : fs::directory_iterator(TAVO_LOCALE_DIR)) {
    if (e.path().extension() != ".arb" || e.path().filename() == "en.arb") continue;
    const auto pack = nlohmann::json::parse(slurp(e.path()));
    for (const auto& [key, value] : pack.items()) {
      if (key.starts_with("@")) continue;
      ASSERT_TRUE(en.contains(key)) << e.path().filename() << ": " << key << " is not an English key";
      EXPECT_EQ(placeholders(value.get<std::string>()), placeholders(en[key].get<std::string>()))
          << e.path().filename() << ": " << key;
      ++checked;
    }
  }
  EXPECT_GT(checked, 13u * 70u);
}

// Every supported language holds every text English has: a key a pack lacks would show the
// English text in the middle of a translated page.
TEST(LocaleKeys, EveryPackHoldsEveryEnglishText) {
  const auto en = nlohmann::json::parse(slurp(fs::path(TAVO_LOCALE_DIR) / "en.arb"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : en.items())
    if (!key.starts_with("@")) keys.push_back(key);
  ASSERT_GT(keys.size(), 500u);
  std::size_t packs = 0;
  for (const char* tag : {"ar", "de", "es", "fr", "id", "ja", "ko", "pt-br", "ru", "th", "tr", "vi", "zh-hant"}) {
    const auto pack = nlohmann::json::parse(slurp(fs::path(TAVO_LOCALE_DIR) / (std::string(tag) + ".arb")));
    ++packs;
    std::string missing;
    for (const auto& k : keys)
      if (!pack.contains(k) || !pack[k].is_string() || pack[k].get<std::string>().empty()) missing += k + "\n";
    EXPECT_TRUE(missing.empty()) << tag << ".arb lacks:\n" << missing;
  }
  EXPECT_EQ(packs, 13u);
}

}  // namespace

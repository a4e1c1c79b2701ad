/*
 * Checks which addresses the launcher lets through and what it reports when a launch goes wrong.
 * One test feeds addresses straight to the scheme filter; the other runs the launcher against a
 * fake opener that can refuse, fail or throw. Tips are collected through the callback handed to
 * the launcher, so a row can compare the returned value, the tip with its address, and whether the
 * opener was asked beforehand.
 */
#include "ui/settings/desktop/url_launcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavo::ui::settings {
namespace {

struct FakeOpener : UrlOpener {
  bool can = true, opens = true, throws = false;
  std::vector<std::string> asked, opened;
  // Records the question before answering, so a test can tell an opener that said no from an
  // address that never got this far.
  bool canOpen(const std::string& url) override {
    asked.push_back(url);
    return can;
  }
  bool open(const std::string& url) override {
    if (throws) throw std::runtime_error("no handler");
    opened.push_back(url);
    return opens;
  }
};

TEST(UrlLauncher, OnlyWebAndMailAddresses) {
  struct Case { const char* url; bool allowed; };
  const Case cases[] = {
      {"https://tavo.example/help", true}, {"HTTP://tavo.example", true}, {"mailto:help@tavo.example", true},
      {"file:///etc/passwd", false},       {"javascript:alert(1)", false}, {"tavo://home", false},
      {"https:", false},                   {"https:/x", false},           {"mailto:", false},
      {"", false},                         {"//tavo.example", false},     {"ftp://tavo.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urlSchemeAllowed(c.url), c.allowed) << c.url;
}

TEST(UrlLauncher, OutcomesAndTips) {
  struct Case {
    const char* name;
    const char* url;
    bool can, opens, throws;
    bool result;
    const char* tip;  // "" for none
    bool asked;
  };
  const Case cases[] = {
      {"opened", "https://tavo.example", true, true, false, true, "", true},
      {"cannot open", "https://tavo.example", false, true, false, false, "unable_to_launch_url", true},
      {"mailto skips the check", "mailto:a@b.example", false, true, false, true, "", false},
      {"refused scheme", "file:///etc/passwd", true, true, false, false, "unable_to_launch_url", false},
      {"platform failure", "https://tavo.example", true, false, false, false, "failed_to_launch_url", true},
      {"launcher throws", "https://tavo.example", true, true, true, false, "failed_to_launch_url", true},
  };
  for (const auto& c : cases) {
    FakeOpener o;
    o.can = c.can;
    o.opens = c.opens;
    o.throws = c.throws;
    std::vector<std::pair<std::string, std::string>> tips;
    UrlLauncher l(o, [&](const std::string& k, const std::string& u) { tips.emplace_back(k, u); });
    EXPECT_EQ(l.launchUrlSafely(c.url), c.result) << c.name;
    if (*c.tip) {
      // ASSERT rather than EXPECT: with no tip, reading tips[0] below would be out of bounds.
      ASSERT_EQ(tips.size(), 1u) << c.name;
      EXPECT_EQ(tips[0].first, c.tip) << c.name;
      EXPECT_EQ(tips[0].second, c.url) << c.name;
    } else {
      EXPECT_TRUE(tips.empty()) << c.name;
    }
    EXPECT_EQ(!o.asked.empty(), c.asked) << c.name;
  }
}

}  // namespace
}  // namespace tavo::ui::settings

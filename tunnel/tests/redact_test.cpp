// The redaction chain as tables of inputs and expected outputs, and the log files' cut.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/calendar.h>
#include <unicode/regex.h>
#include <unicode/smpdtfmt.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "tunnel/provider/log.hpp"
#include "tunnel/provider/redact.hpp"

namespace tavo::tunnel {
namespace {

using namespace redact;

struct Case {
  std::string in, out;
};

TEST(Redact, SingleMasks) {
  const std::vector<Case> values = {{"", ""},         {"a", "*"},         {"ab", "**"},
                                    {"abc", "***"},   {"abcd", "ab*d"},   {"abcde", "a*c*e"},
                                    {"abcdefgh", "ab*d**gh"}, {"abcdefghijkl", "ab***fg***kl"},
                                    // graphemes, not bytes or UTF-16 units
                                    {"密码是秘密", "密*是*密"}, {"👍🏽👍🏽👍🏽👍🏽", "👍🏽👍🏽*👍🏽"}};
  for (const auto& c : values) EXPECT_EQ(maskValue(c.in), c.out) << c.in;
  EXPECT_EQ(maskIPv4Address("192.168.1.100"), "1**.***.*.1**");
  EXPECT_EQ(maskIPv4Address("1.2.3"), "1.2.3");
  const std::vector<Case> v4 = {{"1.2.3.4", "*.*.*.*"},     {"10.0.0.12", "1*.*.*.1*"}, {"255.255.255.255", "2**.***.***.2**"},
                                {"1..2.", "*..*."},          {".1.2.3", ".*.*.*"},       {"1.2.3.4.5", "1.2.3.4.5"},
                                {"1*.2.3.4", "1*.2.3.4"},    {"12.34.56.78\r", "1*.**.**.7**"}, {"١٢.3.4.5", "١*.*.*.*"}};
  for (const auto& c : v4) EXPECT_EQ(maskIPv4Address(c.in), c.out) << c.in;
  EXPECT_EQ(maskIPv6Address("fe80::1%en0"), "fe**::1*%en0");
  EXPECT_EQ(maskHostName("api1-edge.example.com"), "api1-edge.ex***le.c*m");
  EXPECT_EQ(maskHostName("edge.api2.com"), "e**e.api2.c*m");
  EXPECT_EQ(maskHostName("api.example.com"), "a*i.ex***le.c*m");
  EXPECT_EQ(maskHostName("www.example.org"), "www.ex***le.o*g");
  const std::vector<Case> hosts = {{"WWW.Example.COM", "WWW.Ex***le.C*M"},  {"api1.x.api2.yz", "api1.x.api2.**"},
                                   {"API2x.foo.bar", "API2x.f*o.b*r"},      {"apis.api1.com", "a**s.api1.c*m"},
                                   {"ab*c.example.com", "ab*c.ex***le.c*m"}, {"a**b.c", "a**b.c"},
                                   {" spaced.example.org ", "sp**ed.ex***le.o*g"}, {"i.e.", "i.e."},
                                   {"one", "o*e"},                          {"é1.example.com", "**.ex***le.c*m"}};
  for (const auto& c : hosts) EXPECT_EQ(maskHostName(c.in), c.out) << c.in;
  EXPECT_TRUE(isPlausibleHostName("a.example.com"));
  EXPECT_FALSE(isPlausibleHostName("10.0.0.12"));
  EXPECT_FALSE(isPlausibleHostName("a..com"));
  for (const char* yes : {" a.b1 ", "x-1.y-2.io", "-.ab", "A.B.CO"}) EXPECT_TRUE(isPlausibleHostName(yes)) << yes;
  for (const char* no : {"", "com", "a.b", "a.12", "a.com.", ".a.com", "a_b.com", "a.c m", "a.comé", "a.c\r\n"})
    EXPECT_FALSE(isPlausibleHostName(no)) << no;
  EXPECT_TRUE(isIPv6Literal("fe80::1%en0"));
  EXPECT_FALSE(isIPv6Literal("fe80"));
  for (const char* k : {"Token", "authz", "credential", "reply_key", "key", "short_id", "pwd"})
    EXPECT_TRUE(isSecretKey(k)) << k;
  EXPECT_FALSE(isSecretKey("user"));
  EXPECT_EQ(redactUrlMatch("https://api.example.com/v1/x?token=abcdefgh&page=2#frag"),
            "https://a*i.ex***le.c*m/v1/x?token=ab*d**gh&page=2#frag");
  EXPECT_EQ(redactUrlMatch("http://[fe80::1]:8080/"), "http://[fe80::1]:8080/");
}

TEST(Redact, WholeChainAndReplyRule) {
  const std::string line1001(1001, 'x');
  std::string line1500;
  for (int i = 0; i < 1500; ++i) line1500 += static_cast<char>('a' + i % 26);
  const std::vector<Case> cases = {
      {"connect 10.0.0.12:443 ok", "connect 1*.*.*.1*:443 ok"},
      {"host www.example.org", "host www.ex***le.o*g"},
      {"token=abc", "token=***"},
      {"password: \"abcdefgh\"", "password: \"a**d***h\""},
      {"id 0123456789abcde", "id 0123456789abcde"},
      {"id 0123456789abcdef", "id 01*****78*****ef"},
      {"cmd reply: ok 200 secretvalue", "cmd reply: ** 200 se***t***ue"},
      {"cmd reply: dns 8080 port v4", "cmd reply: dns 8080 port v4"},
      // once the chain changed something, the reply stays as the chain left it
      {"cmd reply: ok to 10.0.0.1", "cmd reply: ok to 1*.*.*.*"},
      {"peer [fe80::1%eth0]:53", "peer [fe**::1*%eth0]:53"},
      {"from 2001:db8::7 on", "from 20**:db*::7* on"},
      {"short_id=abcdef12 credential=\"xyz\" key=v reply_key: abcdefghijkl",
       "short_id=ab*d**12 credential=\"*y*\" key=* reply_key: ab***fg***kl"},
      // the host-and-port pass runs over the masked URL again
      {"https://user@api.example.com:8443/p?authz=abcdef", "https://user@a*i.*****le.c*m:8443/p?authz=a*c**f"},
      // case-insensitive names under full case folding (Kelvin sign, sharp s)
      {"\u212Aey=abcdef", "\u212Aey=a*c**f"},
      {"pa\u00DFword=abcdefgh", "pa\u00DFword=ab*d**gh"},
      // a port of any decimal digits; a colon pair inside a word is no address
      {"port host.example.com:\u0664\u0664\u0663 up", "port h**t.ex***le.c*m:\u0664\u0664\u0663 up"},
      {"corvel_core::dns: e::1 at ::1", "corvel_core::dns: e*::1* at ::1*"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactForLog(c.in), c.out) << c.in;

  const std::string cut1001 = redactLogMessage(line1001);
  EXPECT_EQ(cut1001.size(), 1000u);
  EXPECT_NE(cut1001.find("<(truncated 1 chars)>"), std::string::npos);
  const std::string cut1500 = truncateWithMarker(line1500, 1000);
  EXPECT_EQ(cut1500, line1500.substr(0, 683) + "<(truncated 500 chars)>" + line1500.substr(1500 - 294));
  std::string five;
  for (int i = 0; i < 5; ++i) five += std::string(1000, 'y') + (i < 4 ? "\n" : "");
  const std::string whole = truncateLogMessage(five);
  EXPECT_EQ(whole.size(), 4000u);
  EXPECT_NE(whole.find("(truncated 1004 chars)"), std::string::npos);
  // Graphemes: 1001 Chinese characters are cut like 1001 ASCII ones.
  std::string chinese;
  for (int i = 0; i < 1001; ++i) chinese += "中";
  std::string head, tail;
  for (int i = 0; i < 685; ++i) head += "中";  // room 979: 685 + 294
  for (int i = 0; i < 294; ++i) tail += "中";
  EXPECT_EQ(truncateWithMarker(chinese, 1000), head + "<(truncated 1 chars)>" + tail);
  // Masked text is masked again where a pattern still matches: engine lines pass twice.
  const std::string once = redactLogMessage("log: to api.example.com token=abcdefgh");
  EXPECT_EQ(once, "log: to a*i.ex***le.c*m token=ab*d**gh");
  EXPECT_EQ(redactLogMessage(once), "log: to a*i.*****le.c*m token=ab*d**gh");
}

// The reply's words are found by a scan: it finds what a search for runs of characters
// other than white space, and then for runs of word characters inside each, finds, in
// random texts with white space and letters beyond ASCII among them.
TEST(Redact, ReplyWordsAreThoseOfTheTokenAndWordSearches) {
  UErrorCode st = U_ZERO_ERROR;
  UParseError pe{};
  std::unique_ptr<icu::RegexPattern> tokens(icu::RegexPattern::compile(icu::UnicodeString(R"(\S+)"), 0, pe, st));
  std::unique_ptr<icu::RegexPattern> words(
      icu::RegexPattern::compile(icu::UnicodeString(R"([A-Za-z0-9_]+)"), 0, pe, st));
  ASSERT_TRUE(U_SUCCESS(st));
  // Every match of `p` in `t` replaced by what `fn` makes of it.
  auto replace = [](icu::RegexPattern& p, const icu::UnicodeString& t, auto&& fn) {
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(p.matcher(t, e));
    icu::UnicodeString out;
    int32_t last = 0;
    while (m->find(e)) {
      out.append(t, last, m->start(e) - last);
      out.append(fn(m->group(e)));
      last = m->end(e);
    }
    out.append(t, last, t.length() - last);
    return out;
  };
  auto expected = [&](const std::string& text) {
    const icu::UnicodeString t = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString out = replace(*tokens, t, [&](const icu::UnicodeString& token) {
      return replace(*words, token, [](const icu::UnicodeString& w) {
        // The vocabulary and port numbers stay; every other word is masked.
        std::string s, low;
        w.toUTF8String(s);
        for (char c : s) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        static const std::set<std::string> vocabulary = {"dns", "domain", "http", "https", "ip", "no",
                                                         "nodns", "port", "type", "v4", "v6", "vless"};
        const bool port = !low.empty() && low.size() <= 5 && low.find_first_not_of("0123456789") == std::string::npos &&
                          std::stol(low) >= 1 && std::stol(low) <= 65535;
        return icu::UnicodeString::fromUTF8(vocabulary.count(low) || port ? s : maskValue(s));
      });
    });
    std::string s;
    return out.toUTF8String(s);
  };
  const std::vector<std::string> pieces = {"ok", "DNS", "443", "0", "65536", "etag", "n1", "_", "-", ".", ":",
                                           " ", "\t", "\v", "\n", "\r", "\xC2\xA0", "\xE2\x80\xA8",
                                           "\xC2\x85", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x91\x8D", "abcdefgh"};
  std::mt19937 rng(61);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(redactReplyText(text), expected(text)) << text;
  }
}

struct LogDir : ::testing::Test {
  void SetUp() override {
    char t[] = "/tmp/tavo_log_XXXXXX";
    dir = ::mkdtemp(t);
    group = std::make_unique<platform::AppGroup>(dir, "G");
    log = std::make_unique<ProviderLog>(group.get(), "2.3.1 (5120)");
  }
  void TearDown() override {
    log.reset();
    std::filesystem::remove_all(dir);
  }
  std::string path(const std::string& name) { return *group->container_path() + "/" + name; }
  std::string read(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void fill(const std::string& name, std::size_t size) {
    std::string s;
    while (s.size() < size) s += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_-_-_-_-_-_-_-_-_-_-_-_\n";
    s.resize(size);
    std::ofstream(path(name), std::ios::binary) << s;
  }
  std::string dir;
  std::unique_ptr<platform::AppGroup> group;
  std::unique_ptr<ProviderLog> log;
};

TEST_F(LogDir, LinesAreRedactedFormattedAndPrivate) {
  log->notify("[startTunnel] to 10.0.0.12:443");
  std::string text = read("notify.log");
  EXPECT_EQ(text.rfind("2.3.1 (5120) | ", 0), 0u) << text;
  EXPECT_NE(text.find(": |VPN| [startTunnel] to 1*.*.*.1*:443\n"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(path("notify.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Engine lines only while the library log is open, written as handed in.
  log->library("log: early\n");
  log->prepare_library_log();
  log->library("log: one\n");
  log->library("log: two");
  log->library("log: three\n");
  log->close_library_log();
  log->library("log: late\n");
  text = read("library.log");
  EXPECT_EQ(text.find("early"), std::string::npos);
  EXPECT_EQ(text.find("late"), std::string::npos);
  EXPECT_NE(text.find("|Library| log: one\n"), std::string::npos);
  EXPECT_NE(text.find("|Library| log: two2.3.1 (5120) | "), std::string::npos) << text;
}

// Each line's time stamp is the format's text of a moment between the clock readings
// taken before and after writing it (the fields are fixed-width, so the text orders as the
// time does), across a change of the second.
TEST_F(LogDir, TimeStampsFollowTheClockAcrossSeconds) {
  UErrorCode st = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd HH:mm:ss.SSS zzz"), st);
  ASSERT_TRUE(U_SUCCESS(st));
  auto text = [&](UDate at) {
    icu::UnicodeString d;
    format.format(at, d);
    std::string out;
    return d.toUTF8String(out);
  };
  std::set<std::string> seconds;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = 0;
  while (seconds.size() < 2 && std::chrono::steady_clock::now() < end) {
    log->clear_logs();
    const std::string before = text(icu::Calendar::getNow());
    log->notify("tick " + std::to_string(n++));
    const std::string after = text(icu::Calendar::getNow());
    const std::string line = read("notify.log");
    ASSERT_EQ(line.rfind("2.3.1 (5120) | ", 0), 0u) << line;
    const std::string stamp = line.substr(15, line.find(": |VPN| ") - 15);
    ASSERT_LE(before, stamp) << line;
    ASSERT_LE(stamp, after) << line;
    seconds.insert(stamp.substr(0, 19));
  }
  EXPECT_GE(seconds.size(), 2u);
}

TEST_F(LogDir, TheCutKeepsTheTailFromALineBoundary) {
  for (std::size_t size : {kLogTrimThreshold, kLogTrimThreshold + 1}) {
    SCOPED_TRACE(size);
    fill("notify.log", size);
    log->notify("next");
    std::string text = read("notify.log");
    if (size == kLogTrimThreshold) {
      EXPECT_GT(text.size(), kLogTrimThreshold);
    } else {
      EXPECT_LE(text.size(), kLogTrimKeep + 200);
      EXPECT_EQ(text.rfind("0123456789abc", 0), 0u);  // begins with a whole line
    }
    EXPECT_NE(text.find("|VPN| next\n"), std::string::npos);
  }
  // A tail without a line break stays whole; a tail whose only break is its last byte
  // leaves nothing before the new line.
  std::ofstream(path("notify.log"), std::ios::binary) << std::string(kLogTrimThreshold + 1, 'z');
  log->notify("x");
  EXPECT_EQ(read("notify.log").rfind(std::string(kLogTrimKeep, 'z'), 0), 0u);
  std::ofstream(path("notify.log"), std::ios::binary) << std::string(kLogTrimThreshold, 'z') << "\n";
  log->notify("y");
  EXPECT_EQ(read("notify.log").find("2.3.1"), 0u);
  // The library log cuts by the size it keeps: one line past the limit, then the cut.
  fill("library.log", kLogTrimThreshold);
  log->prepare_library_log();
  log->library("log: a\n");
  EXPECT_GT(read("library.log").size(), kLogTrimThreshold);
  log->library("log: b\n");
  EXPECT_LE(read("library.log").size(), kLogTrimKeep + 200);
  EXPECT_NE(read("library.log").find("log: b\n"), std::string::npos);
  log->close_library_log();
}

TEST_F(LogDir, ConcurrentWritersNeverTearALine) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log->notify("[w" + std::to_string(t) + "] line " + std::string(100, 'a' + t));
    });
  for (auto& t : threads) t.join();
  std::istringstream in(read("notify.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    ASSERT_NE(line.find("|VPN| [w"), std::string::npos) << line;
    EXPECT_EQ(line.size() - line.find("] line ") - 7, 100u) << line;
  }
  EXPECT_EQ(n, 800);
}

TEST_F(LogDir, ClearEmptiesBothAndKeepsTheLibraryLogOpen) {
  log->prepare_library_log();
  log->notify("a");
  log->library("log: b\n");
  log->clear_logs();
  EXPECT_EQ(read("notify.log"), "");
  EXPECT_EQ(read("library.log"), "");
  log->library("log: c\n");
  EXPECT_NE(read("library.log").find("log: c"), std::string::npos);
  auto bytes = log->read_log("library.log");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), read("library.log"));
  // A link planted in place of a log file is never followed.
  log->close_library_log();
  std::filesystem::remove(path("notify.log"));
  std::ofstream(dir + "/target") << "keep";
  std::filesystem::create_symlink(dir + "/target", path("notify.log"));
  log->notify("never");
  std::ifstream f(dir + "/target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "keep");
}

// A second name (hard link) planted in place of a log file: clearing the logs (which any
// member may ask for) and trimming them leave the other file as it was, and nothing of it
// reaches the log a member reads.
TEST_F(LogDir, ClearingAndTrimmingNeverReachAFileOfTwoNames) {
  std::filesystem::remove(path("notify.log"));
  const std::string other = dir + "/other";
  std::ofstream(other) << std::string(8u << 20, 's') << "\nsecret tail\n";
  ASSERT_EQ(::link(other.c_str(), path("notify.log").c_str()), 0);
  log->clear_logs();
  EXPECT_EQ(std::filesystem::file_size(other), (8u << 20) + 13) << "clearing emptied the other file";
  log->notify("a line");
  const auto seen = log->read_log("notify.log");  // what "dmg_log_read:notify.log" answers
  EXPECT_EQ(std::string(seen.begin(), seen.end()).find("secret tail"), std::string::npos)
      << "trimming copied the other file";
  EXPECT_EQ(std::filesystem::file_size(other), (8u << 20) + 13);
}

}  // namespace
}  // namespace tavo::tunnel

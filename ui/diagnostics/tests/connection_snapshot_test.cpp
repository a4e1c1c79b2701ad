/*
 * Pins the text rules of the connection diagnostics, from raw console lines to what a card or
 * panel shows. The first group covers splitting, headers, records, value parsing and sorting; the
 * next covers display formats, then the filter, then the TCP metric table and summary. Most cases
 * are literal strings in small tables, while the golden tests read listings from a directory named
 * by a compile-time macro. One fixed time, kNow, stands in for the clock, so results do not depend
 * on when the tests run. Many expectations are exact strings, so a change in wording or rounding
 * shows up here.
 */
#include "ui/diagnostics/connection_snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "ui/diagnostics/connection_filter.hpp"
#include "ui/diagnostics/tcp_metrics.hpp"

namespace tavo::ui::diagnostics {
namespace {

using Lines = std::vector<std::string>;
// Milliseconds since the Unix epoch. The first golden row was created at 1'766'000'000'125, which
// is 19.875 seconds before this moment.
constexpr std::int64_t kNow = 1'766'000'020'000;

Lines golden(const char* name) {
  std::ifstream in(std::string(TAVO_CONSOLE_LISTINGS_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  // EXPECT is used because the fatal ASSERT forms work only in functions returning void. A missing
  // file leaves the stream empty, so the failure names the listing here and not only in some later
  // comparison.
  EXPECT_FALSE(ss.str().empty()) << name;
  return splitOutputLines(ss.str());
}

// The expected clock texts hold only in UTC, whatever zone the machine uses; tzset makes the C
// library read the changed variable.
struct UtcZone : ::testing::Test {
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST(ConnectionSnapshot, HeaderAndRecordsPerView) {
  const Lines lines = {"active connections: 3 (matched 1)", "protocol=tcp mode=direct status=connected",
                       "protocol=udp mode=direct status=connected", "protocol=tcp mode=proxy status=init"};
  auto app = parseConnectionSnapshot(lines, ConnectionView::app, kNow);
  ASSERT_TRUE(app);
  // The header says 3 in all and 1 matched, so this shows that total takes the first number.
  EXPECT_EQ(app->total, 3);
  EXPECT_EQ(app->rows.size(), 3u);
  EXPECT_EQ(app->timeMs, kNow);
  // The app header is no header in the proxy view: the total comes from the rows.
  auto proxy = parseConnectionSnapshot(lines, ConnectionView::proxy, kNow);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->total, 3);
  EXPECT_EQ(proxy->rows.size(), 3u);
}

TEST(ConnectionSnapshot, HeaderForms) {
  // Outer spaces and missing inner ones are accepted, but trailing text, a negative count, a count
  // too large for 64 bits and a capital A are not. The proxy header carries a single number, which
  // fills both fields: 7 gives {7, 7}.
  struct Case {
    const char* line;
    ConnectionView view;
    std::optional<ConnectionHeader> want;
  } cases[] = {
      {"active connections: 12 (matched 4)", ConnectionView::app, ConnectionHeader{12, 4}},
      {"  active connections:3(matched3)  ", ConnectionView::app, ConnectionHeader{3, 3}},
      {"active connections: 3 (matched 1) extra", ConnectionView::app, std::nullopt},
      {"active connections: 99999999999999999999 (matched 1)", ConnectionView::app, std::nullopt},
      {"active connections: -1 (matched 1)", ConnectionView::app, std::nullopt},
      {"active proxy connections: 7", ConnectionView::proxy, ConnectionHeader{7, 7}},
      {"active proxy connections: 7", ConnectionView::app, std::nullopt},
      {"active connections: 3 (matched 1)", ConnectionView::proxy, std::nullopt},
      {"Active connections: 3 (matched 1)", ConnectionView::app, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConnectionHeader(c.line, c.view), c.want) << c.line;
}

TEST(ConnectionSnapshot, RecordGateAndRequiredKeys) {
  const std::string idLine = "id=3 protocol=h2 status=connected";
  EXPECT_TRUE(parseConnectionRecord(idLine, ConnectionView::proxy));
  EXPECT_FALSE(parseConnectionRecord(idLine, ConnectionView::app));
  // A missing mode becomes an empty string here, not an absent value.
  EXPECT_EQ(parseConnectionRecord(idLine, ConnectionView::proxy)->mode, "");
  // mode is required in the app view only; status always.
  EXPECT_FALSE(parseConnectionRecord("protocol=tcp status=x", ConnectionView::app));
  EXPECT_FALSE(parseConnectionRecord("protocol=tcp mode=direct local=1.2.3.4:5", ConnectionView::app));
  // The keys have to be present, but their values may be empty.
  EXPECT_TRUE(parseConnectionRecord("protocol= mode= status=", ConnectionView::app));
  // Carrier-pool summary lines and errors are skipped; only such lines give no snapshot.
  const Lines noise = {"  total: pools=1 carriers=2 idle=1", "  yamux[HK] carriers: 2 node=HK1", "error: no engine"};
  EXPECT_FALSE(parseConnectionSnapshot(noise, ConnectionView::proxy, kNow));
  EXPECT_FALSE(parseConnectionSnapshot({}, ConnectionView::app, kNow));
  // A header alone is enough for a snapshot, so "no connections" can be told apart from output
  // that could not be read, which gives none.
  auto headerOnly = parseConnectionSnapshot({"active proxy connections: 0"}, ConnectionView::proxy, kNow);
  ASSERT_TRUE(headerOnly);
  EXPECT_TRUE(headerOnly->rows.empty());
}

TEST(ConnectionSnapshot, CleanValues) {
  // Some(...) is peeled off at every level, so Some(Some(x)) gives x, and a None or blank left
  // over means absent. Quotes lose one matching outer pair only: two pairs around x leave one. A
  // lone quote or a mismatched pair stays, and backslashes inside are not unescaped.
  struct Case {
    OptText in, want;
  } cases[] = {
      {std::nullopt, std::nullopt},       {"None", std::nullopt},        {"  ", std::nullopt},
      {"Some(3)", "3"},                   {"Some(Some(x))", "x"},        {"Some(None)", std::nullopt},
      {"\"exclusive\"", "exclusive"},     {"'a'", "a"},                  {"\"", "\""},
      {"Some(\"q\")", "q"},               {"\"\"x\"\"", "\"x\""},        {"\"a'", "\"a'"},
      {"\"say \\\"hi\\\"\"", "say \\\"hi\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanConsoleValue(c.in), c.want) << c.in.value_or("<absent>");
}

TEST(ConnectionSnapshot, IntBoolAndTimeRules) {
  EXPECT_EQ(parseConsoleInt("Some(-12)"), -12);
  EXPECT_EQ(parseConsoleInt("+5"), 5);
  // The lowest 64-bit value must parse although its magnitude, 9223372036854775808, does not fit
  // as a positive number; the next line checks that the positive form is refused.
  EXPECT_EQ(parseConsoleInt("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parseConsoleInt("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseConsoleInt("1.5"), std::nullopt);
  EXPECT_EQ(parseConsoleInt("-"), std::nullopt);
  EXPECT_EQ(parseConsoleBool("TRUE"), true);
  EXPECT_EQ(parseConsoleBool("0"), false);
  EXPECT_EQ(parseConsoleBool("yes"), std::nullopt);
  // A bare whole number counts as seconds, but a fraction needs the "s": "12" gives 12'000 and
  // "12.5" gives none. Digits below a millisecond are cut, not rounded, so 12 seconds and
  // 999999999 nanoseconds give 12'999 and not 13'000. The largest accepted value is 8640000000000
  // seconds; one second more, on either side of zero, is refused, and so are "0ns" and "5ms".
  struct Case {
    const char* in;
    std::optional<std::int64_t> ms;
  } times[] = {
      {"12.5s", 12'500},
      {"12s", 12'000},
      {"12", 12'000},
      {"1.25s", 1'250},
      {"1.123456789s", 1'123},
      {"Duration { secs: 12, nanos: 999999999 }", 12'999},
      {"12.5", std::nullopt},
      {"0ns", std::nullopt},
      {"5ms", std::nullopt},
      {"Some(3s)", 3'000},
      {"8640000000000s", 8'640'000'000'000'000},
      {"8640000000001s", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"-8640000000001", std::nullopt},
  };
  for (const auto& c : times) EXPECT_EQ(parseConsoleTime(std::string(c.in)), c.ms) << c.in;
}

TEST(ConnectionSnapshot, FieldsOfARecord) {
  auto r = parseConnectionRecord(
      "protocol=tcp mode=proxy status=open domain=None carrier=Some(3) role=\"exclusive\" pressured=TRUE "
      "local_port=- k_rtt_us=1500 k_state=None streams=2 created=12.5s idle_ms=x protocol=udp",
      ConnectionView::app);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol, "udp");  // a repeated key replaces the value
  EXPECT_EQ(r->domain, std::nullopt);
  EXPECT_EQ(r->carrier, "3");
  EXPECT_EQ(r->role, "exclusive");
  EXPECT_EQ(r->pressured, true);
  // Only None and blanks mean absent; a dash is kept as a real value.
  EXPECT_EQ(r->local_port, "-");
  EXPECT_EQ(r->streams, 2);
  EXPECT_EQ(r->created, 12'500);
  EXPECT_EQ(r->idle_ms, std::nullopt);
  // The "k_" prefix is removed from metric keys, and k_state=None leaves no entry at all.
  EXPECT_EQ(r->tcp_metrics, (TcpMetrics{{"rtt_us", "1500"}}));
  // No quoting: a lower-case word and "=" inside a value starts a further field.
  auto q = parseKeyValueFields("protocol=tcp domain=\"a.example?ref=1\" status=x");
  // The four fields are protocol, domain, ref and status. The size is asserted first because the
  // next lines index into the result.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"domain", "\"a.example?"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"ref", "1\""}));
}

TEST(ConnectionSnapshot, RowsSortedByCreatedUpdatedLocal) {
  const Lines lines = {
      "protocol=tcp mode=m status=s local=b created=5",      "protocol=tcp mode=m status=s local=z",
      "protocol=tcp mode=m status=s local=a created=5",      "protocol=tcp mode=m status=s created=1 updated=9",
      "protocol=tcp mode=m status=s local=y created=1 updated=2", "protocol=tcp mode=m status=s local=c",
  };
  auto s = parseConnectionSnapshot(lines, ConnectionView::app, kNow);
  ASSERT_TRUE(s);
  Lines locals;
  for (const auto& r : s->rows) locals.push_back(r.local.value_or("-"));
  // The two rows created at 1 come first, ordered by updated: 2 (y) before 9 (no local address,
  // shown as "-"). The rows created at 5 tie and fall back to local, a before b. Rows without a
  // created time go last, again by local: c, z.
  EXPECT_EQ(locals, (Lines{"y", "-", "a", "b", "c", "z"}));
}

TEST(ConnectionSnapshot, SplitOutputLines) {
  // Carriage returns and outer spaces are trimmed, and lines left blank are dropped, so later code
  // need not handle them.
  EXPECT_EQ(splitOutputLines("a\r\n\n  b  \n\n"), (Lines{"a", "b"}));
  EXPECT_TRUE(splitOutputLines(" \n\r\n").empty());
}

TEST(ConnectionSnapshot, GoldenListings) {
  auto conn = parseConnectionSnapshot(golden("conn.txt"), ConnectionView::app, kNow);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->total, 6);
  ASSERT_EQ(conn->rows.size(), 6u);
  // The row numbers below refer to the order after sorting, not to the order of lines in the
  // listing.
  const auto& first = conn->rows[0];
  EXPECT_EQ(first.mode, "direct");
  EXPECT_EQ(first.local, "10.0.0.2:50000");
  EXPECT_EQ(first.domain, "");  // the engine prints an absent domain as ""
  EXPECT_EQ(first.carrier, std::nullopt);
  EXPECT_EQ(first.created, 1'766'000'000'125);
  EXPECT_EQ(first.updated, 1'766'000'010'500);
  EXPECT_EQ(conn->rows[1].carrier, "4");
  EXPECT_EQ(conn->rows[1].fakeip, "198.18.0.9");
  EXPECT_EQ(conn->rows[2].created, 1'766'000'002'500);
  EXPECT_EQ(conn->rows[3].updated, std::nullopt);  // "0ns"
  EXPECT_EQ(conn->rows[3].local, std::nullopt);
  // Escaped quotes stay as printed; "x=" inside the domain starts a field of its own.
  EXPECT_EQ(conn->rows[4].domain, "\"say \\\"hi\\\".example?");
  // Traffic totals stay text in the record; turning them into sizes is left to the display
  // functions.
  EXPECT_EQ(conn->rows[4].total_rx, "9876543210");

  auto proxy = parseConnectionSnapshot(golden("proxy.txt"), ConnectionView::proxy, kNow);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->total, 3);
  ASSERT_EQ(proxy->rows.size(), 3u);
  EXPECT_EQ(proxy->rows[0].id, "4");
  EXPECT_EQ(proxy->rows[0].mode, "");
  EXPECT_EQ(proxy->rows[0].tcp_metrics.size(), 14u);
  // Metrics keep the order in which the engine printed them, and limit is the last on this line.
  // That is why the field appended to the same line below must come out as number 15, at the back.
  EXPECT_EQ(proxy->rows[0].tcp_metrics.back(), (std::pair<std::string, std::string>{"limit", "cwnd"}));
  // A metric a newer engine prints is kept, after the known ones.
  auto newer = golden("proxy.txt")[1] + " k_future_field=7";
  auto withNewer = parseConnectionRecord(newer, ConnectionView::proxy);
  ASSERT_TRUE(withNewer);
  EXPECT_EQ(withNewer->tcp_metrics.size(), 15u);
  EXPECT_EQ(withNewer->tcp_metrics.back(), (std::pair<std::string, std::string>{"future_field", "7"}));
  EXPECT_EQ(proxy->rows[1].local_port, "-");
  EXPECT_EQ(proxy->rows[1].idle_ms, 125'000);
  EXPECT_EQ(proxy->rows[1].remote, "[2001:db8::5]:8443");
  // Each view's header is no header in the other view; the app view skips "id=" lines.
  EXPECT_FALSE(parseConnectionSnapshot(golden("proxy.txt"), ConnectionView::app, kNow));
}

TEST(DisplayValues, Formats) {
  EXPECT_EQ(formatCount(1234567), "1,234,567");
  EXPECT_EQ(formatCount(0), "0");
  EXPECT_EQ(formatCount(-1000), "-1,000");
  // This value cannot be negated in 64 bits, so it checks that the sign and the digit groups are
  // produced without doing so.
  EXPECT_EQ(formatCount(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
  // Units step by 1024. Values below 10 of a unit show one decimal and larger ones show none: 1536
  // gives "1.5 KB" and 10240 gives "10 KB". PB is the largest unit, so 2^60 reads "1024 PB".
  // Negative values stay in bytes in the case shown.
  struct Case {
    std::int64_t n;
    const char* want;
  } sizes[] = {{800, "800 B"},        {1023, "1023 B"},   {1536, "1.5 KB"},       {10240, "10 KB"},
               {1048576, "1.0 MB"},   {-5, "-5 B"},       {1LL << 50, "1.0 PB"},  {1LL << 60, "1024 PB"},
               {7340032, "7.0 MB"},   {9876543210, "9.2 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(formatByteSize(c.n), c.want) << c.n;
  EXPECT_EQ(formatByteRate(1536), "1.5 KB/s");
  // 125000 ms is 125 seconds, or 2 minutes and 5 seconds, with the seconds padded to two digits.
  // 59999 ms is cut to 59 seconds and not rounded up to a minute.
  EXPECT_EQ(formatIdle(125000), "2m05s");
  EXPECT_EQ(formatIdle(59999), "59s");
  EXPECT_EQ(trafficText(std::nullopt, true), "--");
  EXPECT_EQ(trafficText("1536", true), "1.5 KB/s");
  // The rate suffix is added even to text that is not a number, whereas an absent value gives just
  // "--".
  EXPECT_EQ(trafficText("fast", true), "fast/s");
  EXPECT_EQ(trafficText("Some(800)", false), "800 B");
  EXPECT_EQ(backlogText("None"), "--");
  EXPECT_EQ(backlogText("12345"), "12,345");
  EXPECT_EQ(backlogText("lots"), "lots");
}

TEST(DisplayValues, TrafficTotalsSaturate) {
  std::vector<ConnectionRecord> rows(3);
  // The first value is already the 64-bit maximum, so adding 5 has to stop there instead of
  // overflowing; rx_speed checks the same at the minimum. The unreadable "x" must not disturb the
  // sum.
  rows[0].tx_speed = "9223372036854775807";
  rows[1].tx_speed = "5";
  rows[2].tx_speed = "x";
  rows[0].rx_speed = "-9223372036854775808";
  rows[1].rx_speed = "-1";
  const auto t = trafficTotals(rows);
  EXPECT_EQ(t.up, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(t.down, std::numeric_limits<std::int64_t>::min());
}

TEST(DisplayValues, ModeClassesAndStreams) {
  // Case and outer spaces do not matter. For mesh the part in brackets decides: direct counts as
  // direct, relay as proxied. An empty mode is neither, so one check is not simply the negation of
  // the other.
  struct Case {
    const char* mode;
    bool direct, proxied;
  } modes[] = {{"direct", true, false},       {" BYPASS ", true, false}, {"local", true, false},
               {"mesh(direct)", true, false}, {"mesh(relay)", false, true}, {"proxy(HK1)", false, true},
               {"", false, false}};
  for (const auto& c : modes) {
    ConnectionRecord r;
    r.mode = c.mode;
    EXPECT_EQ(isDirectMode(r), c.direct) << c.mode;
    EXPECT_EQ(isProxiedMode(r), c.proxied) << c.mode;
  }
  // The record is reused, so each step keeps the fields set before it. Without streams_max the
  // limit shown is 8. idle_ms is still 125000 when streams becomes 2, yet the idle text
  // disappears, so it belongs to a carrier with no streams. "DNS only" appears when both streams
  // are DNS streams, and the role "shared" is not printed.
  ConnectionRecord r;
  EXPECT_EQ(streamsSummary(r), "--");
  r.streams = 0;
  r.idle_ms = 125000;
  EXPECT_EQ(streamsSummary(r), "0/8 · idle 2m05s");
  r.streams = 2;
  r.dns_streams = 2;
  r.role = "exclusive";
  r.pressured = true;
  EXPECT_EQ(streamsSummary(r), "2/8 · exclusive · pressured · DNS only");
  r.streams_max = 16;
  r.role = "shared";
  r.pressured = false;
  r.dns_streams = 0;
  EXPECT_EQ(streamsSummary(r), "2/16");
}

TEST_F(UtcZone, ClockTimes) {
  const std::int64_t now = 1'766'000'020'000;  // 2025-12-17 19:33:40 UTC
  EXPECT_EQ(formatClockTime(std::nullopt, now), "--");
  EXPECT_EQ(formatClockTime(1'766'000'000'125, now), "19:33:20");
  // Going back 86'400'000 ms, one full day, leaves the same time of day but another date, so the
  // month and day are added.
  EXPECT_EQ(formatClockTime(1'766'000'000'125 - 86'400'000, now), "12-16 19:33:20");
  // One millisecond before the epoch must round down to the previous second; cutting toward zero
  // would give 01-01 00:00:00.
  EXPECT_EQ(formatClockTime(-1, now), "12-31 23:59:59");
}

// ---- filter ----

std::vector<ConnectionRecord> goldenRows(const char* name, ConnectionView v) {
  // The optional is dereferenced unchecked, so the listing has to parse in the given view.
  return parseConnectionSnapshot(golden(name), v, kNow)->rows;
}

// Builds a short label, local/id, for comparing results in order. App rows in these listings carry
// no id, hence the trailing slash; a row without a local address starts with "-".
std::vector<std::string> locals(const std::vector<const ConnectionRecord*>& rows) {
  std::vector<std::string> out;
  for (const auto* r : rows) out.push_back(r->local.value_or("-") + "/" + r->id.value_or(""));
  return out;
}

TEST(ConnectionFilter, ParsesTerms) {
  using T = FilterTerm;
  EXPECT_TRUE(parseFilterQuery("   ").empty());
  // Terms are split at spaces and lower-cased, and dst is another name for the remote tag.
  EXPECT_EQ(parseFilterQuery(" TCP  dst:1.2.3.4 "),
            (std::vector<T>{{"tcp", std::nullopt}, {"1.2.3.4", FilterTag::remote}}));
  EXPECT_EQ(parseFilterQuery("remote:1.2.3.4:443"), (std::vector<T>{{"1.2.3.4:443", FilterTag::remote}}));
  // An unknown tag, a tag without a value and a value without a tag all stay whole as plain text,
  // so such typing still searches for something.
  EXPECT_EQ(parseFilterQuery("foo:bar remote: :x IP:A"),
            (std::vector<T>{{"foo:bar", std::nullopt}, {"remote:", std::nullopt}, {":x", std::nullopt},
                            {"a", FilterTag::address}}));
}

TEST(ConnectionFilter, MatchesLikeTheCardShowsIt) {
  // The filter returns pointers to records, so both vectors are kept in named variables that
  // outlive every call in the loop.
  const auto app = goldenRows("conn.txt", ConnectionView::app);
  const auto proxy = goldenRows("proxy.txt", ConnectionView::proxy);
  // carrier and id compare whole values: 17 finds 17 but not 170, and 1 finds nothing. Other terms
  // look inside the text as it is displayed, so "kb/s" and "up:2.0" match formatted speeds.
  // Several terms must all match, an empty query keeps every row, and the "--" shown for a missing
  // value cannot be searched for.
  struct Case {
    const std::vector<ConnectionRecord>* rows;
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {&app, "", {"10.0.0.2:50000/", "10.0.0.2:5353/", "10.0.0.2:41000/", "-/", "[fd00::2]:51000/", "10.0.0.2:5300/"}},
      {&app, "carrier:17", {"10.0.0.2:41000/"}},
      {&app, "carrier:1", {}},
      {&app, "carrier:170", {"[fd00::2]:51000/"}},
      {&app, "dst:198.18.0.9", {"10.0.0.2:5353/"}},
      {&app, "remote:198.18.0.9", {"10.0.0.2:5353/"}},
      {&app, "ip:198.18.0.12", {"10.0.0.2:41000/"}},
      {&app, "mode:direct", {"10.0.0.2:50000/", "-/", "10.0.0.2:5300/"}},
      {&app, "mode:proxy", {"10.0.0.2:5353/", "10.0.0.2:41000/", "[fd00::2]:51000/"}},
      {&app, "udp domain:quic", {"10.0.0.2:41000/"}},
      {&app, "kb/s", {"10.0.0.2:50000/", "10.0.0.2:5353/"}},
      {&app, "up:2.0", {"[fd00::2]:51000/"}},
      {&app, "--", {}},
      {&app, "STATUS:INIT", {"-/"}},
      {&proxy, "id:17", {"-/17"}},
      {&proxy, "id:1", {}},
      {&proxy, "role:pressured", {"10.0.0.2:40004/4"}},
      {&proxy, "streams:0", {"-/17", "10.0.0.2:40170/170"}},
      {&proxy, "streams:idle", {"-/17"}},
      {&proxy, "protocol:quic", {"10.0.0.2:40170/170"}},
  };
  for (const auto& c : cases) EXPECT_EQ(locals(filterConnections(*c.rows, c.query, kNow)), c.want) << c.query;
}

// ---- TCP link quality ----

TEST(TcpMetricsPanel, TableAndGrouping) {
  // The size and both ends are pinned, so adding a row or changing the first or last one means
  // updating these lines.
  ASSERT_EQ(tcpMetricTable().size(), 32u);
  EXPECT_STREQ(tcpMetricTable()[0].first, "limit");
  EXPECT_STREQ(tcpMetricTable()[31].first, "reordering");
  EXPECT_STREQ(tcpMetricInfo("queue_delay_us")->title, "Queueing delay");
  auto g = groupTcpMetrics({{"state", "established"}, {"ca_state", "open"}});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].section, TcpMetricSection::verdict);
  EXPECT_EQ(g[0].entries, (TcpMetrics{{"ca_state", "open"}, {"state", "established"}}));
  // The unknown key is given first but must end up behind ooo_pkts. Only two groups remain,
  // latency and reorder, because empty sections are dropped; that makes index 1 the reorder
  // section.
  auto u = groupTcpMetrics({{"new_kernel_field", "9"}, {"rtt_us", "1"}, {"ooo_pkts", "2"}});
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[1].section, TcpMetricSection::reorder);
  EXPECT_EQ(u[1].entries, (TcpMetrics{{"ooo_pkts", "2"}, {"new_kernel_field", "9"}}));
  EXPECT_TRUE(groupTcpMetrics({}).empty());
}

TEST(TcpMetricsPanel, ValueFormats) {
  // The pairs sit on both sides of the precision switches: 35000 and 1500 around 10 ms, 10000 and
  // 1250 around 1%. The last kinds of case cover the fallback, where a value that does not parse,
  // an unlisted state or an unknown key is shown as it is.
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"rto_us", "0", "0 ms"},           {"rto_us", "200000", "200.0 ms"},   {"rtt_us", "35000", "35.0 ms"},
      {"rtt_us", "1500", "1.50 ms"},     {"rtt_us", "2500000", "2.5 s"},     {"retrans_ppm", "10000", "1.00%"},
      {"retrans_ppm", "12500", "1.25%"}, {"retrans_ppm", "1250", "0.125%"},  {"app_limited", "0", "no"},
      {"app_limited", "true", "no"},     {"app_limited", "1", "yes"},        {"cwnd", "14480", "14 KB"},
      {"delivery_bps", "1536", "1.5 KB/s"}, {"retrans_pkts", "1234", "1,234"}, {"cwnd", "1.5", "1.5"},
      {"ca_state", "loss", "loss (RTO retransmit)"}, {"ca_state", "weird", "weird"},
      {"limit", "sndbuf", "local send buffer"},       {"state", "established", "established"},
      {"unknown_key", "12500", "12500"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTcpMetric(c.key, c.value), c.want) << c.key << "=" << c.value;
}

TEST(TcpMetricsPanel, Summary) {
  auto s = tcpSummary({{"limit", "cwnd"}, {"rtt_us", "35000"}, {"queue_delay_us", "1200"}, {"retrans_ppm", "1250"}});
  EXPECT_EQ(s.badge, "congestion window (normal)");
  EXPECT_TRUE(s.badgeGreen);
  EXPECT_EQ(s.items, (std::vector<std::string>{"RTT (srtt) 35.0 ms", "Queueing delay 1.20 ms", "Retransmit ratio 0.125%"}));
  // With only a limiter present the badge is set and the items are simply left out, without
  // placeholders.
  auto r = tcpSummary({{"limit", "rwnd"}});
  EXPECT_EQ(r.badge, "peer receive window");
  EXPECT_FALSE(r.badgeGreen);
  // The state metric has a value but is not one of the three summary items, so the list stays
  // empty.
  auto x = tcpSummary({{"limit", "zzz"}, {"state", "established"}});
  EXPECT_EQ(x.badge, "zzz");
  EXPECT_FALSE(x.badgeGreen);
  EXPECT_TRUE(x.items.empty());
}

}  // namespace
}  // namespace tavo::ui::diagnostics

/*
 * Checks the `trace` and `override` commands, whose results go to the log and not to the reply,
 * then the splitter for DNS messages on a byte stream and the way a waiting command yields its
 * thread. The fixture engine plays the network and the rebuild: tests set its hooks and fields
 * first, run a command, then read back what it recorded along with the captured log. An override
 * needs an applied route and builds a new one beside it, so tests look at both `applied` and
 * `rebuilt`.
 */
#include <gtest/gtest.h>

#include "engine/infra/console/dispatcher.hpp"
#include "fixtures.hpp"

using namespace corvel::infra::console;
using namespace corvel::infra::console::testing;
using Lines = std::vector<std::string>;

namespace {
struct TraceTest : ::testing::Test {
  LogCapture logs;
  std::shared_ptr<FixtureEngine> engine = std::make_shared<FixtureEngine>();
  // Clears the log first, so the result holds only the lines of this one command.
  Lines cmd_logs(const std::string& line) {
    logs.clear();
    EXPECT_TRUE(run(*engine, line).empty()) << line;  // never a reply line
    return logs.lines();
  }
};
const std::string C = "corvel_core::commands | ";
}  // namespace

TEST_F(TraceTest, ArgumentErrors) {
  // The first word is a protocol only if it is tcp or udp; otherwise it is the whole target, which
  // makes 443 in the third case a surplus argument. Names are accepted only without a protocol,
  // where they start a lookup.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"trace", "trace requires arguments"},
      {"trace tcp", "trace requires target socket address"},
      {"trace 10.0.0.1 443", "trace has too many arguments"},
      {"trace udp example.com", "trace target must be ip or socketaddr"},
      {"trace tcp example.com", "trace target must be ip or socketaddr"},
  };
  for (auto& c : cases) EXPECT_EQ(cmd_logs(c.line), Lines{"ERROR " + C + c.error}) << c.line;
}

TEST_F(TraceTest, NameTraceFourLookups) {
  auto l = cmd_logs("trace example.com");
  // Both record types are looked up with a flag set, then again with it cleared. The log lines of
  // the two rounds are identical, so only this record tells them apart. A failed AAAA lookup does
  // not stop the ones after it.
  EXPECT_EQ(engine->resolved, (Lines{"A example.com set", "AAAA example.com set", "A example.com clear",
                                     "AAAA example.com clear"}));
  EXPECT_EQ(l, (Lines{"INFO " + C + "trace resolve A example.com -> [192.0.2.1, 192.0.2.2]",
                      "ERROR " + C + "trace resolve AAAA example.com error: no AAAA record",
                      "INFO " + C + "trace resolve A example.com -> [192.0.2.1, 192.0.2.2]",
                      "ERROR " + C + "trace resolve AAAA example.com error: no AAAA record"}));
}

TEST_F(TraceTest, TcpOutcomes) {
  // Each flow drives the observer in its own way. ended(false) is logged as a shutdown;
  // connect_failed alone also ends the wait, logged as a reset. A flow that reports nothing runs
  // into the timeout with seen: false.
  struct Case {
    std::function<void(std::shared_ptr<TraceObserver>)> flow;
    Lines tail;
  } cases[] = {
      {[](auto o) {
         o->connected();
         o->ended(false);
       },
       {"INFO " + C + "connect success", "INFO " + C + "trace tcp establish returned, waiting for shutdown",
        "INFO " + C + "trace tcp shutdown observed"}},
      {[](auto o) { o->connect_failed("HostUnreachable"); },
       {"ERROR " + C + "connect error: HostUnreachable",
        "INFO " + C + "trace tcp establish returned, waiting for shutdown",
        "INFO " + C + "trace tcp reset observed"}},
      {[](auto) {},
       {"INFO " + C + "trace tcp establish returned, waiting for shutdown",
        "INFO " + C + "trace tcp shutdown wait timed out. seen: false"}},
  };
  for (auto& c : cases) {
    engine->tcp_flow = c.flow;
    Lines want = {"INFO " + C + "trace tcp initial queue size: 0"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(cmd_logs("trace 10.0.0.1"), want);
    ASSERT_TRUE(engine->last_flow);
    // The command named neither protocol nor port, so it became a TCP trace to port 443.
    EXPECT_EQ(engine->last_flow->destination.port(), 443);
    EXPECT_EQ(engine->last_flow->source.address().to_string(), "127.0.0.1");
  }
}

TEST_F(TraceTest, UdpToPort53GoesToDns) {
  cmd_logs("trace udp 10.0.0.1:53");
  EXPECT_EQ(engine->udp_kind, "dns");
  EXPECT_EQ(engine->datagram, (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
  cmd_logs("trace udp [::1]:5353");
  EXPECT_EQ(engine->udp_kind, "udp");
}

TEST_F(TraceTest, OverrideErrorsAndSuccess) {
  // The arguments are valid here; the command fails only because no route has been applied.
  EXPECT_EQ(cmd_logs("override local A"), Lines{"ERROR " + C + "override: rules not applied yet"});
  engine->applied = std::make_unique<FixtureRoute>();
  // Targets and app names are case-sensitive: LOCAL is refused, and NETFLIX is not found although
  // netflix works further down. None of these errors may start a rebuild.
  struct Case {
    const char* line;
    const char* error;
  } errors[] = {
      {"override", "override requires arguments"},
      {"override LOCAL a", "override target must be local|across|service"},
      {"override service", "override service requires app-name"},
      {"override service NETFLIX US9", "override service app not found: NETFLIX"},
  };
  for (auto& c : errors) EXPECT_EQ(cmd_logs(c.line), Lines{"ERROR " + C + c.error}) << c.line;
  EXPECT_FALSE(engine->rebuilt);

  EXPECT_EQ(cmd_logs("override local HK JP"), (Lines{"INFO " + C + "rebuilding...", "INFO " + C + "done"}));
  ASSERT_TRUE(engine->rebuilt);
  EXPECT_EQ(engine->rebuilt->local_, (Lines{"HK", "JP"}));
  EXPECT_EQ(engine->applied->local_, (Lines{"HK1", "HK2"}));  // the applied one is untouched
  EXPECT_EQ(engine->api_clients, 1);

  // A target without nodes is no error: it empties that list.
  cmd_logs("override local");
  EXPECT_TRUE(engine->rebuilt->local_.empty());
  cmd_logs("override service netflix US8 US9");
  EXPECT_EQ(engine->rebuilt->service_[0].second, (Lines{"US8", "US9"}));
  EXPECT_EQ(engine->rebuilt->service_[2].second, (Lines{"US3"}));  // only the first entry
  cmd_logs("override across");
  EXPECT_TRUE(engine->rebuilt->across_.empty());
}

#include "engine/infra/console/trace_dns.hpp"
#include "engine/infra/memory/memory_model.hpp"

TEST(TraceDnsFramer, SplitsFramesAndHonoursBudget) {
  namespace mem = corvel::infra::memory;
  mem::reset_memory_model();
  TraceDnsFramer f;
  // Each message follows a two-byte length, high byte first. {0, 3} yields abc at once; {0, 2} has
  // only x so far, which stays buffered until the next feed brings y.
  std::vector<std::uint8_t> wire = {0, 3, 'a', 'b', 'c', 0, 2, 'x'};
  auto msgs = f.feed(wire);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  std::vector<std::uint8_t> rest = {'y'};
  msgs = f.feed(rest);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], (std::vector<std::uint8_t>{'x', 'y'}));

  mem::memory_model().heap_headroom = 1;  // no room at all
  std::vector<std::uint8_t> refused = {0, 1, 'z'};
  EXPECT_TRUE(f.feed(refused).empty());
  EXPECT_EQ(f.dropped(), 1u);
  EXPECT_EQ(mem::memory_model().headroom_denied.load(), 1u);
  // Lifts the one-byte headroom again, so that it cannot affect later tests in this process.
  mem::reset_memory_model();

  std::vector<std::uint8_t> answer = {1, 2, 3};
  EXPECT_EQ(*TraceDnsFramer::frame_answer(answer), (std::vector<std::uint8_t>{0, 3, 1, 2, 3}));
  // 70000 bytes exceed 65535, the largest length two bytes can hold, so there is no frame.
  std::vector<std::uint8_t> huge(70000);
  EXPECT_FALSE(TraceDnsFramer::frame_answer(huge));
}

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

// A command that waits for engine work holds no thread meanwhile: on a context with a
// single thread, a second command runs to its end while the override's rebuild is
// still pending, and the override finishes with its log lines once the rebuild does.
TEST(ConsoleAsyncCommand, AwaitsEngineWorkWithoutHoldingItsThread) {
  LogCapture logs;
  auto engine = std::make_shared<FixtureEngine>();
  engine->applied = std::make_unique<FixtureRoute>();
  engine->traffic = {3, 4};
  // Keeps the rebuild pending until the second command sets the event. If the override blocked the
  // only thread, that command would never run and io.run() would not return.
  engine->hold_rebuild = std::make_shared<tavo::async::Event>();
  asio::io_context io;
  LinesOutput override_out, traffic_out;
  bool override_done = false, traffic_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await run_command_line(*engine, "override local A", override_out));
        override_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await run_command_line(*engine, "traffic", traffic_out));
        traffic_done = true;
        // The override is still waiting for its rebuild.
        EXPECT_FALSE(override_done);
        EXPECT_FALSE(engine->rebuilt);
        engine->hold_rebuild->set();
      },
      asio::detached);
  // Nothing runs before this call, and it returns only when both coroutines have finished, so the
  // locals they capture by reference are still alive.
  io.run();
  EXPECT_TRUE(traffic_done);
  EXPECT_TRUE(override_done);
  EXPECT_EQ(traffic_out.lines, Lines{"session tx=3 rx=4"});
  EXPECT_TRUE(override_out.lines.empty());
  ASSERT_TRUE(engine->rebuilt);
  EXPECT_EQ(engine->rebuilt->local_, Lines{"A"});
  EXPECT_EQ(logs.lines(), (Lines{"INFO corvel_core::commands | rebuilding...", "INFO corvel_core::commands | done"}));
}

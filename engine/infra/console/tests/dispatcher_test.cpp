/*
 * Runs whole console lines through the dispatcher against a fixture engine and compares the
 * replies, and where it matters the captured log records, byte for byte. Each test builds its own
 * engine and log capture, then sets the engine fields that the command under test reads. The
 * commands inside one test share that engine, so their order matters: a later reply often shows
 * what an earlier command stored.
 */
#include "engine/infra/console/dispatcher.hpp"

#include <gtest/gtest.h>

#include "engine/infra/memory/memory_model.hpp"
#include "fixtures.hpp"

using namespace corvel::infra::console;
using namespace corvel::infra::console::testing;
using Lines = std::vector<std::string>;

namespace {
// Members are built in order and destroyed in reverse, so the log capture is in place before the
// engine exists and stays until the fixture has let go of it. Keep logs first, or records written
// while the engine starts or ends are lost.
struct DispatcherTest : ::testing::Test {
  LogCapture logs;
  std::shared_ptr<FixtureEngine> engine = std::make_shared<FixtureEngine>();
  void SetUp() override {
    // Known start for the switches that the table below reads and changes. Mode 1 prints as "auto"
    // and a false cut prints as "pass", which is why the first status row expects "dns 0rtt=auto
    // https=pass".
    engine->set_yamux_mode(1);
    engine->set_dns_zero_rtt_mode(1);
    engine->set_dns_https_cut(false);
    engine->reset_exclusive_rules();
  }
  Lines cmd(const std::string& line) { return run(*engine, line); }
};
}  // namespace

// The rows form one script, not independent cases. For example, "0rtt on" and "https cut" are what
// make the second status row read "on" and "cut", and the refused "x:regex" is followed by a list
// that still shows the two earlier rules. Adding or moving a row can change the replies after it.
TEST_F(DispatcherTest, RepliesByteForByte) {
  // The reply is a list because one command may print several lines; an empty list means that
  // nothing at all was printed, as for "Mem", since command words are case-sensitive.
  struct Case {
    const char* line;
    Lines reply;
  } cases[] = {
      {"debug", {"ERR: kind is not set"}},
      {"debug yamux", {"ERR: yamux <off|auto|force>"}},
      {"debug yamux AUTO", {"ERR: yamux value must be off|auto|force"}},
      {"debug yamux auto", {"DONE yamux=auto (仅对此后新建的连接生效)"}},
      {"debug yamux force extra", {"DONE yamux=force (仅对此后新建的连接生效)"}},
      {"debug optimize", {"ERR: across not set"}},
      {"debug optimize JP1", {"ERR: optimize not set"}},
      {"debug optimize JP1 yes", {"ERR: parse optimize error"}},
      {"debug route_next", {"DONE: false"}},
      {"debug whatever", {"ERR: unknown kind"}},
      {"debug dns", {"ERR: usage: debug dns [0rtt auto|on|off | https pass|cut | status]"}},
      {"debug dns status", {"dns 0rtt=auto https=pass"}},
      {"debug dns 0rtt ON", {"ERR: usage: debug dns 0rtt auto|on|off"}},
      {"debug dns 0rtt", {"ERR: usage: debug dns 0rtt auto|on|off"}},
      {"debug dns 0rtt on", {"DONE: dns 0rtt=on（仅对此后的查询生效，不持久化）"}},
      {"debug dns https cut", {"DONE: dns https=cut（直接返回空答案，仅对此后的查询生效）"}},
      {"debug dns status", {"dns 0rtt=on https=cut"}},
      {"debug dns https pass", {"DONE: dns https=pass（透传并改写 hint，仅对此后的查询生效）"}},
      {"debug dns https", {"ERR: usage: debug dns https pass|cut"}},
      {"debug exclusive", {"ERR: usage: debug exclusive [list | set <kw>[:contains|:prefix],... | reset]"}},
      {"debug exclusive set", {"ERR: usage: debug exclusive set <kw>[:contains|:prefix],..."}},
      {"debug exclusive set a b:prefix",
       {"DONE: exclusive rules (2): a b:prefix（仅对此后新开的流生效，不持久化）"}},
      {"debug exclusive list", {"exclusive rules (2): a b:prefix"}},
      {"debug exclusive set x:regex", {"ERR: unsupported match mode: regex"}},
      {"debug exclusive list", {"exclusive rules (2): a b:prefix"}},
      {"debug exclusive reset", {"DONE: 已恢复默认表 (0): "}},
      {"mem nope extra",
       {"ERR: unknown mem subcommand: nope",
        "usage: mem | mem trim | mem admit on|off | mem trace on|off|drain | mem governor on|off"}},
      {"mem admit", {"usage: mem admit on|off"}},
      {"mem admit off", {"lwip admit: off (new TCP flows will be reset — diagnostics only)"}},
      {"mem admit on", {"lwip admit: on"}},
      {"mem governor", {"usage: mem governor on|off"}},
      {"mem governor off",
       {"memory governor: off (tier pinned to Normal, no trim/reap, brake disabled, shrink broadcast sent to "
        "existing "
        "forwarding connections)"}},
      {"mem governor on", {"memory governor: on"}},
      {"mem trace", {"usage: mem trace on|off|drain"}},
      {"mem trace off", {"mem trace: off"}},
      {"traffic", {"session tx=0 rx=0"}},
      {"mesh", {"mesh: not running (开关未开启或尚未就绪)"}},
      {"mesh status", {"mesh: not running (开关未开启或尚未就绪)"}},
      {"rule", {"rules not applied yet"}},
      {"Mem", {}},
      {"MEM", {}},
      {"memory", {}},
      {"trace", {}},
      {"override", {}},
  };
  for (auto& c : cases) EXPECT_EQ(cmd(c.line), c.reply) << c.line;
  // The last accepted yamux row was "force extra", so mode 2 is force, and the surplus word did
  // not stop the value from being stored.
  EXPECT_EQ(engine->yamux_mode(), 2);
}

// An unknown command stays silent towards the caller and leaves a single error record, while a
// blank line leaves no trace in either place.
TEST_F(DispatcherTest, UnknownWordLogsOnlyUnsupported) {
  EXPECT_TRUE(cmd("Mem").empty());
  EXPECT_EQ(logs.lines(), Lines{"ERROR corvel_core::commands | unsupported command"});
  // Without this the record from "Mem" would still be there and the last check of the test would
  // fail.
  logs.clear();
  LinesOutput out;
  // Called directly because cmd() drops the returned flag. The ideographic space U+3000 counts as
  // white space, so this line holds no word and the result is false.
  EXPECT_FALSE(run_console_line(*engine, " \t \u3000", out));
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DispatcherTest, OptimizeAndRouteNextWithRules) {
  // With rules applied, the fixture engine records these calls itself instead of passing them to
  // its base class.
  engine->applied = std::make_unique<FixtureRoute>();
  EXPECT_EQ(cmd("debug optimize NONE true"), Lines{"DONE"});
  // The outer optional tells whether the call arrived at all, the inner one whether it named a
  // node. "NONE" must give a set outer and an empty inner value; "JP2" below fills both, hence the
  // double dereference.
  ASSERT_TRUE(engine->optimized_across);
  EXPECT_FALSE(*engine->optimized_across);
  EXPECT_TRUE(engine->optimized_auto);
  EXPECT_EQ(cmd("debug optimize JP2 false"), Lines{"DONE"});
  EXPECT_EQ(**engine->optimized_across, "JP2");
  EXPECT_FALSE(engine->optimized_auto);
  engine->route_next_result = true;
  EXPECT_EQ(cmd("debug route_next"), Lines{"DONE: true"});
  // Two optimize commands and one route_next add up to three partial rebuilds.
  EXPECT_EQ(engine->partial_rebuilds, 3);
}

// With no rules applied, both calls fall through to the base engine, which logs an error. The
// replies do not reveal this: optimize still answers DONE.
TEST_F(DispatcherTest, BeforeRulesOptimizeLogsAndStillReplies) {
  EXPECT_EQ(cmd("debug optimize none false"), Lines{"DONE"});
  EXPECT_EQ(cmd("debug route_next"), Lines{"DONE: false"});
  auto l = logs.lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "ERROR corvel_core::node_select | optimize: called before rules are applied");
  EXPECT_EQ(l[1], "ERROR corvel_core::node_select | route_next: called before rules are applied");
}

// The fixture has "netflix" twice and "Netflix" once. All three must appear in their stored order,
// so names are neither merged nor folded to one case.
TEST_F(DispatcherTest, RuleSummaryOverFixture) {
  engine->applied = std::make_unique<FixtureRoute>();
  auto reply = cmd("rule");
  // The auto and serial entries are single reply lines with line breaks inside them; adjacent
  // string literals join into one element, so the commas decide where an entry ends.
  Lines want = {
      "local: [\"HK1\", \"HK2\"]",
      "across: [\"JP1\"]",
      "direct_mode: Trust",
      "service: netflix -> [\"US1\"]",
      "service: Netflix -> [\"US2\"]",
      "service: netflix -> [\"US3\"]",
      "yamux instances: [10.1.0.1:8443, [::1]:53]",
      "pdns: doh.example",
      "auto: AutoNodes {\n    local: [\n        \"HK9\",\n    ],\n    across: [],\n    service: [\n        "
      "(\n"
      "            \"netflix\",\n            [\n                \"US7\",\n            ],\n        ),\n    "
      "],\n}",
      "serial: [\n    (\n        \"HK1\",\n        1.2.3.4:443,\n    ),\n]",
  };
  EXPECT_EQ(reply, want);
  // An empty list closes on the same line instead of being spread over several.
  engine->applied->serial_.clear();
  EXPECT_EQ(cmd("rule").back(), "serial: []");
}

TEST_F(DispatcherTest, MeshStatusAndPunchCommands) {
  MeshStatus st;
  st.state = MeshState::Ready;
  // The address is held with its first octet in the high byte: 0x0a000102 is 0a.00.01.02, printed
  // as 10.0.1.2.
  st.mesh_ip = 0x0a000102;
  st.p2p_paths = {{0x0a000103, true}, {0x0a000104, false}};
  engine->mesh = st;
  EXPECT_EQ(cmd("mesh"), (Lines{"state: Ready, mesh_ip: 10.0.1.2", "p2p 10.0.1.3: direct",
                                "p2p 10.0.1.4: closed", "punch-server: 使用服务端下发"}));
  engine->mesh->state = MeshState::Registering;
  engine->mesh->p2p_paths.clear();
  engine->mesh->punch_override = std::vector<SocketAddr>{{asio::ip::make_address("1.2.3.4"), 3478}};
  engine->mesh->injected_srflx = {{asio::ip::make_address("5.6.7.8"), 9}};
  EXPECT_EQ(cmd("mesh"), (Lines{"state: Registering, mesh_ip: 0.0.0.0", "p2p: 无直连（全部走中转或尚未打洞）",
                                "punch-server override: [1.2.3.4:3478]", "srflx injected: [5.6.7.8:9]"}));
  // These run in order too. "mesh status" gives a usage error here because a mesh is present;
  // without one, the same words get the "not running" reply.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"mesh punch-server 1.2.3.4:3478 [::1]:3478",
       "DONE: 反射服务器覆盖为 [1.2.3.4:3478, [::1]:3478]（下一轮打洞生效）"},
      {"mesh punch-server 1.2.3.4:3478 bad", "ERR: bad address bad (want ip:port)"},
      {"mesh punch-server", "DONE: 恢复使用服务端下发的反射服务器"},
      {"mesh srflx", "ERR: usage: mesh srflx <ip:port> | mesh srflx clear"},
      {"mesh srflx 9.9.9.9:1", "DONE: 已注入 srflx 候选 9.9.9.9:1（跳过反射探测，下一轮打洞生效）"},
      {"mesh srflx nope", "ERR: bad address nope (want ip:port)"},
      {"mesh srflx clear", "DONE: 已清空手工注入的 srflx 候选"},
      {"mesh status", "ERR: usage: mesh [punch-server <ip:port>... | srflx <ip:port>|clear]"},
  };
  for (auto& c : cases) EXPECT_EQ(cmd(c.line), Lines{c.reply}) << c.line;
  EXPECT_TRUE(engine->punch.empty());  // the failing list stored nothing, the empty one removed it
  EXPECT_TRUE(engine->srflx.empty());
}

TEST_F(DispatcherTest, TrafficCounters) {
  engine->traffic = {123, 4567};
  EXPECT_EQ(cmd("traffic"), Lines{"session tx=123 rx=4567"});
}

// The drain reply repeats the field header before its summary, even with no samples. The trace
// ring is process-wide, so the zero holds only while no sample is in it at the time of the drain.
TEST_F(DispatcherTest, MemTraceDrainBeforeFirstTick) {
  auto on = cmd("mem trace on");
  EXPECT_EQ(on, Lines{"mem-trace-fields ms heap_live footprint internal compressed"});
  cmd("mem trace off");  // the sampler ends at its first tick
  EXPECT_EQ(cmd("mem trace drain"), (Lines{"mem-trace-fields ms heap_live footprint internal compressed",
                                           "mem trace: drained 0 samples, dropped 0 total"}));
}

TEST_F(DispatcherTest, MemTrimLines) {
  auto lines = cmd("mem trim extra");
  ASSERT_EQ(lines.size(), 2u);
  // Time and sizes differ from run to run, so only the fixed parts are compared; rfind with
  // position 0 tests for a prefix. The second line has two valid forms, with or without a
  // footprint reading.
  EXPECT_EQ(lines[0].rfind("mem trim: Done in ", 0), 0u);
  EXPECT_NE(lines[0].find("M reported by allocator"), std::string::npos);
  EXPECT_TRUE(lines[1] == "  footprint: unavailable" || lines[1].rfind("  footprint ", 0) == 0) << lines[1];
}

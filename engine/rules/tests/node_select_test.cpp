/*
 * Checks how a node choice travels from a request into the groups of the applied rules, and how
 * raw rules become lanes for the group builder. The selection tests share a fixture that pairs a
 * rules cell with a selector and counts the rebuilds it asks for; rules must be in the cell before
 * a choice can reach a group. Fake groups record the calls they get, so a test can read back which
 * node and auto flag arrived.
 */
#include "engine/rules/node_select.hpp"

#include <gtest/gtest.h>

#include "engine/rules/tests/fakes.hpp"

namespace corvel::rules {
namespace {

using test::FakeBuilder;
using test::FakeFactory;
using test::FakeGroup;
using test::LogCapture;

// The cell is declared before the selector because members are built in declaration order and the
// selector is constructed from the cell. The callback captures this, so a Selection must stay
// where it was built.
struct Selection {
  AppliedRulesCell cell;
  int rebuild_requests = 0;
  NodeSelector selector{cell, [this] { ++rebuild_requests; }};
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();

  void apply() {
    factory->local = std::make_shared<FakeGroup>(std::vector<Text>{"l1", "l2"});
    factory->across = std::make_shared<FakeGroup>(std::vector<Text>{"a1", "a2", "a3"});
    factory->named = {{"alpha", std::make_shared<FakeGroup>(std::vector<Text>{"s1"})},
                      {"Beta", std::make_shared<FakeGroup>(std::vector<Text>{"s2"})}};
    cell.store(std::make_shared<const AppliedRules>(AppliedRules{nullptr, nullptr, factory}));
  }
  FakeGroup& named(int k) { return static_cast<FakeGroup&>(*factory->named[k].second); }
};

TEST(NodeSelection, BeforeRulesNothingChanges) {
  LogCapture logs;
  Selection s;
  OptimizeNodeSelect sel;
  sel.across = Text("a2");
  s.selector.optimize(sel, 1, false);
  EXPECT_TRUE(logs.has("corvel_core::node_select optimize: called before rules are applied"));
  // An optimize that comes too early is dropped, not kept for later, which is why the refresh at
  // the end has nothing to apply.
  EXPECT_FALSE(s.selector.stored());
  EXPECT_EQ(s.selector.route_next(false), 0);
  EXPECT_TRUE(logs.has("route_next: called before rules are applied"));
  EXPECT_EQ(s.selector.current_auto_nodes(), AutoSelectedNodes{});
  EXPECT_EQ(s.rebuild_requests, 0);
  // a later rule application re-applies nothing
  s.apply();
  s.selector.refresh_node_selection();
  EXPECT_TRUE(s.factory->across->calls.empty());
}

TEST(NodeSelection, PerScopeAutoFlags) {
  LogCapture logs;
  Selection s;
  s.apply();
  OptimizeNodeSelect sel;
  sel.local = Text("l2");
  sel.service = {{"alpha", Text("s1")}, {"Beta", std::nullopt}, {"missing", Text("x")}};
  sel.auto_local = false;
  // Service Beta has no pair here and across is given no flag, so both fall back to auto=true.
  sel.auto_service = {{"alpha", false}, {"alpha", true}};
  s.selector.optimize(sel, 1, false);
  ASSERT_EQ(s.factory->local->calls.size(), 1u);
  EXPECT_FALSE(s.factory->local->calls[0].auto_flag);
  ASSERT_EQ(s.factory->across->calls.size(), 1u);
  EXPECT_TRUE(s.factory->across->calls[0].auto_flag);
  EXPECT_FALSE(s.factory->across->calls[0].node);
  EXPECT_FALSE(s.named(0).calls.at(0).auto_flag);  // the first auto_service pair counts
  EXPECT_TRUE(s.named(1).calls.at(0).auto_flag);
  EXPECT_TRUE(logs.has("optimize local: Some(\"l2\") auto=false"));
  EXPECT_TRUE(logs.has("optimize across: None auto=true"));
  EXPECT_TRUE(logs.has("optimize app:alpha: Some(\"s1\") auto=false"));
  EXPECT_TRUE(logs.has("optimize app:Beta: None auto=true"));
  EXPECT_EQ(s.rebuild_requests, 1);
  // console callers on the runtime send no event
  s.selector.optimize(sel, 0, true);
  EXPECT_EQ(s.rebuild_requests, 1);
  EXPECT_EQ(s.selector.stored()->second, 0);
}

TEST(NodeSelection, RouteNextAndRefresh) {
  Selection s;
  s.apply();
  s.factory->across->choose(2);
  EXPECT_EQ(s.selector.route_next(false), 1);  // wraps to the first node
  EXPECT_EQ(s.factory->across->current_node(), Text("a1"));
  EXPECT_EQ(s.rebuild_requests, 1);

  OptimizeNodeSelect sel;
  sel.across = Text("a3");
  s.selector.optimize(sel, 0, true);
  EXPECT_EQ(s.selector.route_next(true), 1);
  // route_next rewrites the stored choice too: a3 was stored, the step wraps to a1, and a1 is what
  // a later refresh applies.
  EXPECT_EQ(s.selector.stored()->first.across, Text("a1"));

  // a rebuild builds new groups; the stored choice is applied to them
  s.apply();
  s.selector.refresh_node_selection();
  ASSERT_EQ(s.factory->across->calls.size(), 1u);
  EXPECT_EQ(s.factory->across->calls[0].node, Text("a1"));

  s.factory->across = std::make_shared<FakeGroup>(std::vector<Text>{"only"});
  EXPECT_EQ(s.selector.route_next(false), 0);
}

TEST(NodeSelection, CurrentAutoNodesSortedByNameBytes) {
  Selection s;
  s.apply();
  auto n = s.selector.current_auto_nodes();
  ASSERT_EQ(n.service.size(), 2u);
  // Byte order puts B (0x42) before a (0x61), the reverse of the order in which the fixture lists
  // the services.
  EXPECT_EQ(n.service[0].first.view(), "Beta");
  EXPECT_EQ(n.service[1].first.view(), "alpha");
  EXPECT_EQ(n.local, Text("l1"));
  auto reply = encode_auto_nodes_reply(n);
  EXPECT_EQ(reply.status, 0);
  auto empty = encode_auto_selected_nodes(AutoSelectedNodes{});
  // One byte of map header, three keys with a length byte each (5+1, 6+1, 7+1), two nils and an
  // empty array of one byte each: 25 bytes.
  EXPECT_EQ(empty.size(), 1u + 6 + 1 + 7 + 1 + 8 + 1);
}

TEST(NodeSelection, OptimizePayload) {
  LogCapture logs;
  Selection s;
  s.apply();
  auto bad = optimize_payload(s.selector, ByteView{}, 1, false);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.error.rfind("optimize: malformed node select payload: ", 0), 0u);
  OptimizeNodeSelect sel;
  sel.across = Text("a2");
  const auto bytes = encode_optimize_node_select(sel);
  EXPECT_EQ(optimize_payload(s.selector, bytes, 1, false).status, 0);
  EXPECT_EQ(s.factory->across->current_node(), Text("a2"));
}

TEST(ApplyRules, LanesAndReuse) {
  AppliedRulesCell cell;
  FakeBuilder builder;
  RawRouteConfig c;
  c.local = {"jp-b", "jp-c"};
  c.auto_.local = {"jp-a"};
  c.across = {"us-1"};
  c.service = {ServiceEntry{"S", {"domain:s.com"}, {"s-1"}}, ServiceEntry{"T", {}, {"t-1"}}};
  c.auto_.service = {NamedList{"S", {"s-auto"}}, NamedList{"S", {"ignored"}}};
  c.serial = {SerialEntry{"jp-a", SocketAddr::v4({1, 2, 3, 4}, 1)}};
  apply_rules(cell, c, "token", true, builder, [](std::string_view) {}, std::nullopt);
  EXPECT_EQ(builder.fresh, 1);  // nothing to reuse yet
  const auto& in = builder.last_inputs;
  // An auto list takes the nodes slot and moves the configured names to manual; without one, as
  // for across and T, the configured names are the nodes.
  EXPECT_EQ(in.local.nodes, (TextList{"jp-a"}));
  EXPECT_EQ(in.local.manual, (TextList{"jp-b", "jp-c"}));
  EXPECT_EQ(in.across.nodes, (TextList{"us-1"}));
  EXPECT_TRUE(in.across.manual.empty());
  EXPECT_EQ(in.services.at(0).second.nodes, (TextList{"s-auto"}));
  EXPECT_EQ(in.services.at(1).second.nodes, (TextList{"t-1"}));
  EXPECT_EQ(in.local.serial.size(), 1u);
  EXPECT_EQ(builder.last_duration, std::chrono::seconds(300));
  ASSERT_TRUE(cell.load());
  EXPECT_EQ(service_rule_target(*cell.load()->rules, "x.s.com"), Text("S"));

  apply_rules(cell, c, "token", true, builder, [](std::string_view) {}, std::chrono::seconds(60));
  // Reuse needs both the flag and rules already in the cell: the first call had the flag but an
  // empty cell and built fresh.
  EXPECT_EQ(builder.reused, 1);
  EXPECT_EQ(builder.last_duration, std::chrono::seconds(60));
  apply_rules(cell, c, "token", false, builder, [](std::string_view) {}, std::nullopt);
  EXPECT_EQ(builder.fresh, 2);

  // A tab is kept, while a DEL, a byte above 0x7f or a missing value turns the whole text into an
  // empty one.
  EXPECT_EQ(authorization_text("Bearer\tabc"), "Bearer\tabc");
  EXPECT_EQ(authorization_text("bad\x7f"), "");
  EXPECT_EQ(authorization_text("caf\xc3\xa9"), "");
  EXPECT_EQ(authorization_text(std::nullopt), "");
}

}  // namespace
}  // namespace corvel::rules

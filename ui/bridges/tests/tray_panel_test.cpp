/*
 * Checks the labels of the tray and the region panel, the order and marking of nodes, and the text
 * kept by the command console. The label and node checks call plain functions with hand-built
 * lists, probes and snapshots. The console checks pass in a sender that the test controls, so a
 * command's result can arrive at once or only after the pane was reset.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/bridges/region_panel.hpp"
#include "ui/bridges/tray_entries.hpp"

namespace tavo::ui::bridges {
namespace {

VpnRegion region(std::string code, std::string name) {
  VpnRegion r;
  r.code = std::move(code);
  r.name = std::move(name);
  return r;
}

TEST(TrayEntries, LabelsIdsAndTheReadersDefaults) {
  // The tr: prefix shows whether a label came from a translation key or from the region list;
  // intelligent gives tr:auto although the list has its own name for it.
  const Translate tr = [](const std::string& k) { return "tr:" + k; };
  const std::vector<VpnRegion> list{region("JP", "Japan"), region("intelligent", "Listed auto")};
  EXPECT_EQ(regionLabel("intelligent", list, tr), "tr:auto");
  // Codes are compared without outer spaces or case, so " jp " finds JP; a code that is neither
  // special nor listed, like XX, is shown as it stands.
  EXPECT_EQ(regionLabel(" jp ", list, tr), "Japan");
  EXPECT_EQ(regionLabel("Direct", {}, tr), "tr:direct");
  EXPECT_EQ(regionLabel("ready", {}, tr), "tr:home_app_not_accelerated");
  EXPECT_EQ(regionLabel("XX", {}, tr), "XX");
  EXPECT_EQ(appEntryLabel("ready", list, tr), "tr:home_app_not_accelerated");

  // The snapshot source throws, and the reader must answer with defaults instead of letting the
  // exception out.
  TrayVpnReader broken([]() -> const VpnSnapshot& { throw std::runtime_error("gone"); });
  EXPECT_EQ(broken.mode(), VpnMode::global);
  EXPECT_EQ(broken.globalCode(), "intelligent");
  EXPECT_TRUE(broken.apps().empty());
}

TEST(RegionPanel, NodeOrderAndMarking) {
  std::map<std::string, PanelNodeProbe> none;
  // Digits compare as numbers, so node2 comes before node10, which plain text order would reverse.
  EXPECT_EQ(orderNodes({"node10", "node2", "node1"}, none), (std::vector<std::string>{"node1", "node2", "node10"}));
  // Nodes whose probe flag is true come first by their number, 20 before 80; alpha with a false
  // flag and beta without a probe follow by name.
  std::map<std::string, PanelNodeProbe> probes{{"zeta", {true, 80}}, {"alpha", {false, 0}}, {"mid3", {true, 20}}};
  EXPECT_EQ(orderNodes({"alpha", "mid3", "zeta", "beta"}, probes),
            (std::vector<std::string>{"mid3", "zeta", "alpha", "beta"}));

  VpnSnapshot s;
  s.view.mode = VpnMode::global;
  s.view.globalCode = "JP";
  s.view.autoOptimizeNode = true;
  // The outer spaces and the capital do not match the list, yet the node in use is found and
  // reported in the list's own spelling.
  s.autoNode.globalAuto = " Tokyo 2 ";
  const std::vector<std::string> nodes{"Tokyo 1", "tokyo 2"};
  const auto g = OptimizeNodeSelectionScope::global;
  // Automatic optimisation on, nothing pinned: the automatic row, no node marked.
  auto m = markNodes(ConnectStatus::connected, "jp", nodes, g, s, "", std::nullopt);
  EXPECT_TRUE(m.autoHighlighted);
  EXPECT_FALSE(m.marked);
  EXPECT_EQ(m.inUse, "tokyo 2");
  // A pin wins over the node in use.
  m = markNodes(ConnectStatus::connected, "JP", nodes, g, s, "", std::string("Tokyo 1"));
  EXPECT_FALSE(m.autoHighlighted);
  EXPECT_EQ(m.marked, "Tokyo 1");
  // Disconnected: nothing in use, so without a pin nothing is marked.
  s.view.autoOptimizeNode = false;
  m = markNodes(ConnectStatus::disconnected, "JP", nodes, g, s, "", std::nullopt);
  EXPECT_FALSE(m.marked);
  m = markNodes(ConnectStatus::connected, "JP", nodes, g, s, "", std::nullopt);
  EXPECT_EQ(m.marked, "tokyo 2");
  // The advance lanes read their node only in the advance mode.
  s.autoNode.appAuto["com.a"] = "Tokyo 1";
  s.view.appCodes["com.a"] = "JP";
  EXPECT_FALSE(nodeInUse(ConnectStatus::connected, "JP", nodes, OptimizeNodeSelectionScope::app, s, "com.a"));
  s.view.mode = VpnMode::advance;
  EXPECT_EQ(nodeInUse(ConnectStatus::connected, "JP", nodes, OptimizeNodeSelectionScope::app, s, "com.a"), "Tokyo 1");
  EXPECT_EQ(laneSelectedCode(OptimizeNodeSelectionScope::app, s, ""), "");
}

}  // namespace
}  // namespace tavo::ui::bridges

#include "ui/bridges/console_pane.hpp"

namespace tavo::ui::bridges {
namespace {

TEST(ConsolePaneTest, SubmitWrapAndOutput) {
  std::vector<std::string> sent;
  ConsolePane pane([&](const std::string& c, std::function<void(std::optional<std::string>)> done) {
    sent.push_back(c);
    done(c == "bad" ? std::optional<std::string>("[NativeGateway] sendCommand error:boom") : std::nullopt);
  });
  EXPECT_EQ(pane.text(), "");  // an empty pane, no placeholder
  EXPECT_FALSE(pane.submit("   "));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(pane.submit("  status "));
  pane.append("up 3s");
  EXPECT_TRUE(pane.submit("bad"));
  EXPECT_EQ(sent, (std::vector<std::string>{"status", "bad"}));
  // Entries are parted by a blank line, and the command was trimmed before it was sent and echoed.
  EXPECT_EQ(pane.text(), "\n> status\n\nup 3s\n\n> bad\n\n[NativeGateway] sendCommand error:boom");
  const auto text = pane.text();
  EXPECT_EQ(pane.wrapMenuLabel(), "Wrap: On");
  pane.toggleWrap();
  EXPECT_EQ(pane.wrapMenuLabel(), "Wrap: Off");
  pane.toggleWrap();
  EXPECT_EQ(pane.text(), text);  // wrapping never changes the text
}

TEST(ConsolePaneTest, AClosedPageLeavesNothingForTheNextOne) {
  std::function<void(std::optional<std::string>)> late;
  // The callback is kept instead of called, so that the test can answer after the reset.
  ConsolePane pane([&](const std::string&, std::function<void(std::optional<std::string>)> done) { late = done; });
  EXPECT_TRUE(pane.submit("conn"));
  pane.append("output");
  pane.toggleWrap();
  pane.reset();
  EXPECT_EQ(pane.text(), "");
  EXPECT_TRUE(pane.wrap());
  late(std::string("[NativeGateway] sendCommand error:closed"));
  EXPECT_EQ(pane.text(), "");  // the failure of the closed page's command is not shown
}

}  // namespace
}  // namespace tavo::ui::bridges

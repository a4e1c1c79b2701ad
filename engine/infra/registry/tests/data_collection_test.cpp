/*
 * Checks that flow and name records turn into one text line each, and only while both a capture
 * URL and a reporter are set. Both are process-wide, so the test installs them, toggles them and
 * clears them at the end.
 */
#include "engine/infra/registry/data_collection.hpp"

#include <gtest/gtest.h>

using namespace corvel::infra::registry;

namespace {
struct Recorder : DataCollectionReporter {
  std::vector<std::string> lines;
  void submit(std::string line) override { lines.push_back(std::move(line)); }
};
// The reader returns the current value of this pointer: null means no URL, and a change counts
// from the next call.
std::shared_ptr<const std::string> g_url;
}  // namespace

TEST(DataCollection, HooksNeedUrlAndReporter) {
  set_capture_url_reader([] { return g_url; });
  auto rec = std::make_shared<Recorder>();
  set_global_engine(rec);
  FlowRecord flow{true,
                  {asio::ip::make_address("10.0.0.2"), 5000},
                  {asio::ip::make_address("1.2.3.4"), 443},
                  std::nullopt};
  g_url.reset();
  record_flow(flow);
  EXPECT_TRUE(rec->lines.empty());
  EXPECT_FALSE(data_collection_active());
  g_url = std::make_shared<const std::string>("https://capture.test/c");
  EXPECT_TRUE(data_collection_active());
  record_flow(flow);
  ASSERT_EQ(rec->lines.size(), 1u);
  auto& line = rec->lines[0];
  EXPECT_NE(line.find(" TCP 10.0.0.2:5000 1.2.3.4:443 direct"), std::string::npos) << line;
  record_name({"AAAA", "example.com", "2001:db8::1", std::vector<std::string>{"hk1", "jp2"}});
  EXPECT_NE(rec->lines[1].find(" AAAA example.com hk1,jp2 2001:db8::1"), std::string::npos);
  set_global_engine(nullptr);
  record_flow(flow);
  EXPECT_EQ(rec->lines.size(), 2u);
  set_capture_url_reader(nullptr);
}

TEST(DataCollection, RouteNodesText) {
  // No list gives "direct" but an empty list gives an empty text, so the two stay distinct.
  EXPECT_EQ(route_nodes_text(std::nullopt), "direct");
  EXPECT_EQ(route_nodes_text(std::vector<std::string>{}), "");
  EXPECT_EQ(route_nodes_text(std::vector<std::string>{"a", "b"}), "a,b");
}

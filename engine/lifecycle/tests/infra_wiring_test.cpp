// The console, health statistics and settings readers of a running engine.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/infra/base/settings.hpp"
#include "engine/infra/registry/data_collection.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/infra_wiring.hpp"
#include "engine/lifecycle/payload.hpp"
#include "testing/service/standin.hpp"

using namespace corvel;

namespace {

std::vector<std::uint8_t> route_to(const tavo::testing::ServiceStandin& standin) {
  core::NoDnsEndpoint ep;
  ep.ip = *core::IpAddr::parse("127.0.0.1");
  ep.port = standin.port();
  ep.domain = "localhost";
  return core::encode_api_route({ep});
}

void collect(void* ctx, const char* text) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(text); }

struct Engine {
  tavo::testing::ServiceStandin standin;
  std::string dir;
  CorvelHandle* h = nullptr;
  Engine() {
    char tmpl[] = "/tmp/corvel_infra_XXXXXX";
    dir = mkdtemp(tmpl);
    auto route = route_to(standin);
    auto headers = core::encode_header_map({{"user-agent", "t"}});
    CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
    CorvelCallbacks cb{nullptr, nullptr, nullptr};
    EXPECT_EQ(corvel_new(&cfg, &cb, &h), 0);
  }
  ~Engine() {
    if (h) corvel_destroy(h);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

TEST(InfraWiring, ConsoleCommandsReachTheConsole) {
  Engine e;
  ASSERT_NE(e.h, nullptr);
  std::vector<std::string> lines;
  ASSERT_EQ(corvel_command(e.h, "mem", &lines, collect), 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "process:");
  EXPECT_EQ(lines[1].rfind("  footprint       : ", 0), 0u) << lines[1];

  lines.clear();
  ASSERT_EQ(corvel_command(e.h, "mem  bogus", &lines, collect), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ERR: unknown mem subcommand: bogus");

  // Nothing arrives after the call returned, and unknown words are harmless.
  lines.clear();
  ASSERT_EQ(corvel_command(e.h, "no-such-command x y", &lines, collect), 0);
}

TEST(InfraWiring, DataCollectionFollowsEngineAndCaptureSetting) {
  auto& settings = infra::EngineSettings::global();
  settings.store_capture_url(std::make_shared<const std::string>("https://127.0.0.1:9/capture"));
  {
    Engine e;
    ASSERT_NE(e.h, nullptr);
    EXPECT_TRUE(infra::registry::data_collection_active());
    ASSERT_EQ(corvel_capture(e.h, ""), 0);  // empty: capture off
    EXPECT_FALSE(infra::registry::data_collection_active());
    settings.store_capture_url(std::make_shared<const std::string>("https://127.0.0.1:9/capture"));
    EXPECT_TRUE(infra::registry::data_collection_active());
  }
  // Destroy takes the engine out of the registry.
  EXPECT_FALSE(infra::registry::data_collection_active());
  settings.store_capture_url(nullptr);
}

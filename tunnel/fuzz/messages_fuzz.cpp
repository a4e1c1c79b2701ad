// The app-message dispatcher over any bytes the host may send, on a provider that has not
// started (engine calls are refused) with a container of its own: the diagnostics messages
// ("dmg_file_read:" JSON, "dmg_apps_set:" property lists), command files and every prefix
// check run for real. Each message must be answered once.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>

#include "tunnel/provider/provider.hpp"

namespace {

struct World {
  World() {
    char t[] = "/tmp/tavo_msg_fuzz_XXXXXX";
    dir = ::mkdtemp(t);
    group = std::make_unique<tavo::platform::AppGroup>(dir, "VQPLMDNX3T.com.tavo.macos");
    log = std::make_unique<tavo::tunnel::ProviderLog>(group.get(), "1 (1)");
    tavo::tunnel::ProviderEnvironment env;
    env.app_group = group.get();
    env.log = log.get();
    env.caches_directory = dir;
    env.connex.urls = {"http://127.0.0.1:9/"};  // the discard port: refused at once
    env.connex.timeout_ms = 200;
    provider = tavo::tunnel::PacketTunnelProvider::create(std::move(env));
  }
  std::string dir;
  std::unique_ptr<tavo::platform::AppGroup> group;
  std::unique_ptr<tavo::tunnel::ProviderLog> log;
  std::shared_ptr<tavo::tunnel::PacketTunnelProvider> provider;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never torn down: the provider's threads may still run while statics go at exit.
  static World& world = *new World;
  auto done = std::make_shared<std::promise<void>>();
  auto answers = std::make_shared<int>(0);
  world.provider->handleAppMessage(tavo::tunnel::Bytes(data, data + size),
                                   [done, answers](std::optional<tavo::tunnel::Bytes>) {
                                     if (++*answers == 1) done->set_value();
                                   });
  if (done->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) abort();
  world.provider->tunnel_queue().drain();
  if (*answers != 1) abort();
  return 0;
}

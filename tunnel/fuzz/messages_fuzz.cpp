// The app-message dispatcher over any bytes the host may send, on a provider that has not
// started (engine calls are refused) with a container of its own: the diagnostics messages
// ("dmg_file_read:" JSON, "dmg_apps_set:" property lists), command files and every prefix
// check run for real. Each message must be answered once.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

#include "tunnel/provider/provider.hpp"

namespace {

// One provider per input, with everything it points to. Teardown waits until the provider
// is really gone (it may be released last by work on one of its own queues, which hands the
// deletion to the main queue), so no thread of it outlives the input.
struct World {
  World() {
    char t[] = "/tmp/tavo_msg_fuzz_XXXXXX";
    if (!::mkdtemp(t)) abort();
    dir = t;
    group = std::make_unique<tavo::platform::AppGroup>(dir, "VQPLMDNX3T.com.tavo.macos");
    log = std::make_unique<tavo::tunnel::ProviderLog>(group.get(), "1 (1)");
    main_queue = std::make_unique<tavo::platform::SerialQueue>("fuzz.main");
    tavo::tunnel::ProviderEnvironment env;
    env.app_group = group.get();
    env.log = log.get();
    env.main_queue = main_queue.get();
    env.caches_directory = dir;
    env.connex.urls = {"http://127.0.0.1:9/"};  // the discard port: refused at once
    env.connex.timeout_ms = 200;
    auto gone = std::make_shared<std::promise<void>>();
    provider_gone = gone->get_future();
    env.keep_alive = std::shared_ptr<void>(nullptr, [gone](void*) { gone->set_value(); });
    provider = tavo::tunnel::PacketTunnelProvider::create(
        std::move(env), tavo::tunnel::ServiceSettings::for_api_host("service.test"));
  }
  ~World() {
    provider.reset();
    if (provider_gone.wait_for(std::chrono::seconds(30)) != std::future_status::ready) abort();
    main_queue.reset();
    log.reset();
    group.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<tavo::platform::AppGroup> group;
  std::unique_ptr<tavo::tunnel::ProviderLog> log;
  std::unique_ptr<tavo::platform::SerialQueue> main_queue;
  std::future<void> provider_gone;
  std::shared_ptr<tavo::tunnel::PacketTunnelProvider> provider;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answers = std::make_shared<std::atomic<int>>(0);
  {
    World world;
    auto done = std::make_shared<std::promise<void>>();
    world.provider->handleAppMessage(tavo::tunnel::Bytes(data, data + size),
                                     [done, answers](std::optional<tavo::tunnel::Bytes>) {
                                       if (++*answers == 1) done->set_value();
                                     });
    if (done->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) abort();
  }
  // Every thread of the provider is joined now: a late second answer would have been counted.
  if (answers->load() != 1) abort();
  return 0;
}

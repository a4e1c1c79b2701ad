#include "host/host_methods.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/methodcodec/codec.hpp"

namespace mc = tavo::methodcodec;

namespace {
mc::Envelope call(tavo::host::HostMethods& h, const std::string& method, mc::MethodValue args = {}) {
  auto bytes = mc::encode_method_call(method, args);
  auto out = h.handle("method.main", bytes);
  auto env = mc::decode_envelope(out);
  EXPECT_TRUE(env) << method;
  return env ? *env.value : mc::Envelope{};
}
}  // namespace

TEST(HostMethods, AnswersWithLinuxMeanings) {
  auto dir = std::filesystem::temp_directory_path() / ("tavo-host-test-" + std::to_string(::getpid()));
  tavo::host::HostMethods h(dir);
  auto initial = call(h, "initial");
  ASSERT_TRUE(initial.success);
  EXPECT_EQ(*initial.result.as_string(), dir.string());
  EXPECT_TRUE(call(h, "closeOtherVpn").success);
  auto tunnel = call(h, "tunnel.start");
  EXPECT_FALSE(tunnel.success);
  EXPECT_EQ(tunnel.error_code, "unavailable");
  // A method the host does not have gets no reply at all.
  EXPECT_TRUE(h.handle("method.main", mc::encode_method_call("nope", {})).empty());
}

TEST(HostMethods, MalformedBytesGetAnErrorEnvelope) {
  tavo::host::HostMethods h("/nonexistent");
  const std::vector<std::uint8_t> junk = {0xff, 0x01, 0x02};
  auto env = mc::decode_envelope(h.handle("method.main", junk));
  ASSERT_TRUE(env);
  EXPECT_FALSE(env.value->success);
  EXPECT_EQ(env.value->error_code, "bad_message");
}

TEST(HostMethods, NetworkStatusFromTheDefaultRoute) {
  namespace fs = std::filesystem;
  const auto root = fs::temp_directory_path() / ("tavo-host-net-" + std::to_string(::getpid()));
  fs::create_directories(root / "proc/net");
  fs::create_directories(root / "sys/class/net/wlan0/wireless");
  fs::create_directories(root / "sys/class/net/eth0/device");
  const std::string head = "Iface\tDestination\tGateway\n";
  struct Case {
    std::string routes;
    std::string iface;
    bool status;
  } cases[] = {
      {head + "wlan0\t0000A8C0\t0\nwlan0\t00000000\t0101A8C0\n", "wifi", true},
      {head + "eth0\t00000000\t0101A8C0\n", "ethernet", true},
      {head + "tun0\t00000000\t0\n", "other", true},
      {head + "eth0\t0000A8C0\t0\n", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    std::ofstream(root / "proc/net/route") << c.routes;
    const auto r = tavo::host::currentNetworkStatus(root);
    EXPECT_EQ(r.usedInterfaces, c.iface) << c.routes;
    EXPECT_EQ(r.status, c.status) << c.routes;
  }
  auto callBytes = tavo::host::networkStatusCall({"wifi", true});
  auto decoded = mc::decode_method_call(callBytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value->method, "networkStatusChanged");
  EXPECT_EQ(*decoded.value->args.find("usedInterfaces")->as_string(), "wifi");
  fs::remove_all(root);
}

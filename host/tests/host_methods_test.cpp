#include "host/host_methods.hpp"

#include <gtest/gtest.h>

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

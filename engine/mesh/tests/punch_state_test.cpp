/*
 * Checks the bookkeeping behind punching: server and address overrides, the stored credential and
 * its base64 keys, the tables of direct paths and attempts, and the choice of usable local IPv4
 * addresses. Each test builds its own PunchState or calls a free function, so the tests share no
 * state and open no sockets. Paths are played by a fake that records its close, which tells a path
 * that was merely dropped from one that was closed.
 */
#include "engine/mesh/punch_state.hpp"

#include <gtest/gtest.h>

namespace corvel::mesh {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// An empty closed means close() has not run. A second close would overwrite the first code and
// reason.
struct FakePath final : DirectPath {
  bool open = true;
  std::optional<std::pair<std::uint64_t, std::string>> closed;
  bool is_open() const override { return open; }
  void close(std::uint64_t code, std::string_view reason) override {
    open = false;
    closed.emplace(code, std::string(reason));
  }
};

TEST(PunchState, OverridesAndInjectedAddresses) {
  PunchState s;
  const udp::endpoint a(make_address("198.51.100.7"), 4000), b(make_address("198.51.100.8"), 4001);
  EXPECT_FALSE(s.punch_overrides().servers);
  s.set_punch_server_override({a, b});
  EXPECT_EQ(s.punch_overrides().servers, (std::vector<udp::endpoint>{a, b}));
  s.add_injected_srflx(a);
  s.add_injected_srflx(a);
  // Injected addresses are a plain list: adding the same one twice keeps both entries.
  EXPECT_EQ(s.punch_overrides().srflx, (std::vector<udp::endpoint>{a, a}));
  s.clear_injected_srflx();
  EXPECT_TRUE(s.punch_overrides().srflx.empty());
  EXPECT_TRUE(s.punch_overrides().servers);  // untouched by the srflx clear
  // Passing {} takes the override away: servers has no value again, rather than an empty list.
  s.set_punch_server_override({});
  EXPECT_FALSE(s.punch_overrides().servers);
}

TEST(PunchState, CredentialKeptUntilReplaced) {
  PunchState s;
  PunchInfo first{7, "QUJD", "QUI=", 100, {}};
  s.store_punch_info(first);
  // Storing nullopt leaves the earlier credential in place, so a reply without one does not lose
  // it.
  s.store_punch_info(std::nullopt);
  EXPECT_EQ(s.punch_info(), first);
  PunchInfo second = first;
  second.session_id = 8;
  s.store_punch_info(second);
  EXPECT_EQ(s.punch_info(), second);
  auto keys = decode_punch_keys(second);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->credential, (Bytes{0x41, 0x42, 0x43}));
  EXPECT_EQ(keys->reply_key, (Bytes{0x41, 0x42}));
  // One bad key fails the whole decode, even though the credential text is still valid.
  second.reply_key = "QU JD";
  EXPECT_FALSE(decode_punch_keys(second));
}

TEST(PunchState, Base64) {
  // Padding ends the text, so what follows "QUI=" adds no bytes and is not checked, not even the
  // "!". A lone character carries 6 bits, too few for a byte. Empty text is a valid empty result,
  // not a failure.
  const std::pair<const char*, std::optional<Bytes>> cases[] = {
      {"QUJD", Bytes{0x41, 0x42, 0x43}},
      {"QUI=", Bytes{0x41, 0x42}},
      {"QUI=xyz!", Bytes{0x41, 0x42}},
      {"Q", std::nullopt},
      {"QU JD", std::nullopt},
      {"QU-_", std::nullopt},
      {"", Bytes{}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decode_base64(text), want) << text;
}

TEST(PunchState, DirectPathsAndRevocation) {
  PunchState s;
  auto first = std::make_shared<FakePath>(), second = std::make_shared<FakePath>();
  s.register_direct_path(5, first);
  s.register_direct_path(5, second);  // releases the first without closing it
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(s.direct_path(5), second);
  s.remove_direct_path(9);
  tavo::async::CancelToken task;
  // The attempt's token shares its state with task, so the cancel made by the revocation shows
  // here.
  ASSERT_TRUE(s.insert_attempt(5, PunchAttempt{1, task, nullptr}));
  EXPECT_FALSE(s.insert_attempt(5, PunchAttempt{2, {}, nullptr}));  // one attempt per peer
  // The first path is still open after its replacement; under peer 6 it gives the revocation a
  // second path to close.
  s.register_direct_path(6, first);
  s.revoke_direct_paths();
  EXPECT_TRUE(task.is_cancelled());
  EXPECT_TRUE(s.direct_paths().empty());
  // Both tables are empty: the peer may punch again at once.
  EXPECT_EQ(s.attempts(), 0u);
  ASSERT_TRUE(s.insert_attempt(5, PunchAttempt{3, {}, nullptr}));
  // True needs another attempt in the peer's entry: 3 has taken the place of 1. Peer 6 has no
  // entry at all, which does not count as replaced.
  EXPECT_TRUE(s.attempt_replaced(5, 1));
  EXPECT_FALSE(s.attempt_replaced(5, 3));
  EXPECT_FALSE(s.attempt_replaced(6, 1));
  // The revoked attempt's late removals leave its successor's entry and path alone.
  s.remove_attempt(5, 1);
  EXPECT_EQ(s.attempts(), 1u);
  auto third = std::make_shared<FakePath>();
  s.register_direct_path(5, third);
  // With a pointer given, the removal applies just when that path is the registered one; first is
  // not, so third stays.
  s.remove_direct_path(5, first.get());
  EXPECT_EQ(s.direct_path(5), third);
  s.remove_direct_path(5, third.get());
  EXPECT_EQ(s.direct_path(5), nullptr);
  for (const auto& p : {first, second})
    EXPECT_EQ(p->closed, std::make_pair(std::uint64_t{0}, std::string("mesh revoked")));
}

TEST(PunchState, PhysicalIpv4) {
  const std::pair<const char*, bool> cases[] = {{"10.0.0.2", true},
                                                {"127.0.0.1", false},
                                                {"127.5.0.1", false},
                                                {"0.0.0.0", false},
                                                {"2001:db8::1", false}};
  for (const auto& [text, usable] : cases) {
    auto got = physical_ipv4(make_address(text));
    EXPECT_EQ(got.has_value(), usable) << text;
    if (usable) {
      EXPECT_EQ(got->to_string(), text);
    }
  }
  EXPECT_FALSE(physical_ipv4(std::nullopt));
}

}  // namespace
}  // namespace corvel::mesh

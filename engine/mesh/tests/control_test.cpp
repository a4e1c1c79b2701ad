/*
 * Checks the byte layout of the mesh control requests and how replies turn into results or errors.
 * Requests are encoded and compared with known MessagePack bytes. Replies go the other way: bodies
 * are written by hand, paired with an HTTP status by reply() and handed to the reading functions.
 * The register cases share one table that compares error text, which also pins which error wins
 * when a body has several faults.
 */
#include "engine/mesh/control.hpp"

#include <gtest/gtest.h>

#include "lib/msgpack/msgpack.hpp"

namespace corvel::mesh {
namespace {

namespace mp = tavo::msgpack;

ControlResult reply(int status, Bytes body) {
  return ControlReply{status, std::move(body)};
}

// Folds both outcomes into one string, so a table row can expect either "ok" or an error text.
std::string reg_error(const ControlResult& r) {
  auto out = read_register_reply(r);
  if (auto* e = std::get_if<ApiError>(&out)) return e->text();
  return "ok";
}

TEST(MeshControlRecords, RequestEncodings) {
  EXPECT_EQ(encode_heartbeat_request(), Bytes{0x80});
  const Bytes b = encode_register_request({"us1", "192.0.2.1", 443, 1});
  // 443 is 0x01BB; it does not fit in one byte, so MessagePack writes the marker 0xCD and then two
  // bytes, high byte first.
  const Bytes port{0xCD, 0x01, 0xBB};
  EXPECT_NE(std::search(b.begin(), b.end(), port.begin(), port.end()), b.end());
  EXPECT_EQ(b.back(), 0x01);  // entry_protocol as a positive fixint
  // 0x84 is a map header for four entries (0x80 | 4), one for each field passed above.
  EXPECT_EQ(b.front(), 0x84);
}

TEST(MeshControlRecords, RegisterReplyTable) {
  // The header goes out before the entries, so n has to match the number of pairs fill writes:
  // base alone makes 4, base plus punch makes 5.
  const auto body = [](auto fill, std::uint32_t n) {
    mp::Writer w;
    w.map_header(n);
    fill(w);
    return w.take();
  };
  const auto base = [](mp::Writer& w) {
    w.str("code");
    w.uint(0);
    w.str("mesh_ip");
    w.uint(167772161);
    w.str("mesh_cidr");
    w.str("10.0.0.0/8");
    w.str("heartbeat_interval");
    w.uint(30);
  };
  const Bytes good = body(base, 4);
  const Bytes nil_punch = body(
      [&](mp::Writer& w) {
        base(w);
        w.str("punch");
        w.nil();
      },
      5);
  const Bytes only_20027 = body(
      [](mp::Writer& w) {
        w.str("code");
        w.uint(20027);
      },
      1);
  const Bytes no_code = body(
      [](mp::Writer& w) {
        w.str("mesh_ip");
        w.uint(1);
        w.str("mesh_cidr");
        w.str("10.0.0.0/8");
        w.str("heartbeat_interval");
        w.uint(30);
        w.str("unknown");
        // The unknown key holds a nested map, so the reader has to skip a whole structure and not
        // just a scalar.
        w.map_header(1);
        w.str("x");
        w.uint(1);
      },
      4);
  const Bytes no_ip_cidr = body(
      [](mp::Writer& w) {
        w.str("heartbeat_interval");
        w.uint(30);
      },
      1);
  const Bytes wide_ip = body(
      [](mp::Writer& w) {
        w.str("mesh_ip");
        // 2^32 is one more than the largest 32-bit address.
        w.uint(1ull << 32);
        w.str("mesh_cidr");
        w.str("x");
        w.str("heartbeat_interval");
        w.uint(1);
      },
      3);
  const Bytes with_punch = body(
      [&](mp::Writer& w) {
        base(w);
        w.str("punch");
        w.map_header(5);
        w.str("session_id");
        w.uint(5);
        w.str("credential");
        w.str("c");
        w.str("reply_key");
        w.str("k");
        w.str("expire_at");
        w.sint(-1);
        w.str("servers");
        w.array_header(0);
      },
      5);
  struct Case {
    const char* name;
    ControlResult r;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"good", reply(200, good), "ok"},
      {"nil punch", reply(200, nil_punch), "ok"},
      {"punch with no servers", reply(200, with_punch), "ok"},
      {"20027 before missing fields", reply(200, only_20027), "business error code 20027"},
      {"code defaults to 0", reply(200, no_code), "ok"},
      {"first missing field", reply(200, no_ip_cidr), "decode body: missing field `mesh_ip`"},
      {"mesh_ip beyond 32 bits", reply(200, wide_ip), "decode body: invalid value"},
      {"status", reply(409, good), "http status 409"},
      {"not a map", reply(200, Bytes{0x05}), "decode body: invalid type"},
      {"transport", ApiError{ApiError::Kind::Send, "all endpoints failed", 0},
       "send request: all endpoints failed"},
  };
  for (const auto& c : cases) {
    const std::string got = reg_error(c.r);
    // Only the expected prefix is compared, so an error may carry further detail after it.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name << ": " << got;
  }
  auto ok = std::get<RegisterResponse>(read_register_reply(reply(200, with_punch)));
  ASSERT_TRUE(ok.punch);
  EXPECT_EQ(ok.punch->expire_at, -1);
  EXPECT_TRUE(ok.punch->servers.empty());
  EXPECT_FALSE(std::get<RegisterResponse>(read_register_reply(reply(200, nil_punch))).punch);
}

TEST(MeshControlRecords, ReRegistrationOnlyFor409And20027) {
  EXPECT_TRUE((ApiError{ApiError::Kind::HttpStatus, {}, 409}).forces_reregistration());
  EXPECT_TRUE((ApiError{ApiError::Kind::Business, {}, 20027}).forces_reregistration());
  EXPECT_FALSE((ApiError{ApiError::Kind::HttpStatus, {}, 500}).forces_reregistration());
  // The kind and the number count together: 409 forces a new registration as an HTTP status, but
  // not as a business code.
  EXPECT_FALSE((ApiError{ApiError::Kind::Business, {}, 409}).forces_reregistration());
  // An empty map is a complete heartbeat reply; no field is required.
  auto hb = read_heartbeat_reply(reply(200, Bytes{0x80}));
  EXPECT_TRUE(std::holds_alternative<HeartbeatResponse>(hb));
}

}  // namespace
}  // namespace corvel::mesh

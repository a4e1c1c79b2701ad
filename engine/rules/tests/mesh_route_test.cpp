/*
 * Checks how a virtual address becomes a mesh route: a resolve request is posted, the reply
 * decoded, and the route placed on the home channel or on a peer channel opened through the listed
 * entries. FakeServices plays the outside world; a test scripts its reply with answer(), runs
 * find_mesh_route to completion, then reads the counters and recorded attempts. Answers are cached
 * by address until their ttl passes on the fake's `now`, so tests switch to a fresh address or
 * move `now` whenever they need another post. The decoder is also tested alone, on hand-written
 * MessagePack bodies.
 */
#include "engine/rules/mesh_route.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/rules/tests/fakes.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules {
namespace {

using test::LogCapture;
using test::run;

struct FakeChannel : MeshChannel {
  bool closed = false;
  bool is_closed() const override { return closed; }
  void close() override { closed = true; }
};

// Encodes a successful reply in map form, with code 0. Each map_header count must equal the
// key/value pairs written after it (5 outside, 4 per entry), so adding a field means raising the
// count as well.
Bytes response(bool found, std::uint64_t ttl, std::string node, std::vector<MeshEntry> entries) {
  tavo::msgpack::Writer w;
  w.map_header(5);
  w.str("ttl");
  w.uint(ttl);
  w.str("found");
  w.boolean(found);
  w.str("entries");
  w.array_header(entries.size());
  for (const auto& e : entries) {
    w.map_header(4);
    w.str("ip");
    w.str(e.ip);
    w.str("port");
    w.uint(e.port);
    w.str("protocol");
    w.uint(e.protocol);
    w.str("vless_domains");
    w.array_header(e.vless_domains.size());
    for (const auto& d : e.vless_domains) w.str(d);
  }
  w.str("code");
  w.uint(0);
  w.str("node_serial");
  w.str(node);
  return w.take();
}

// Scripted services for the search. Public fields set the outcomes and record the calls; the same
// reply is served until a test replaces it, so `posts` shows whether an answer came from the
// cache.
class FakeServices : public MeshServices {
 public:
  asio::awaitable<MeshHttpReply> post_msgpack(std::string_view path, Bytes body) override {
    ++posts;
    last_path = std::string(path);
    last_body = body;
    co_return reply;
  }
  std::shared_ptr<MeshChannel> home_channel() const override { return home; }
  std::string own_entry_serial() const override { return own; }
  bool has_client_factory() const override { return factory; }
  asio::awaitable<void> pass_client_build_lock() override { co_return; }
  asio::awaitable<MeshStreamResult> open_entry_stream(const SocketAddr& addr, const std::vector<std::string>&,
                                                      std::uint8_t) override {
    tried.push_back(addr.to_string());
    // The port picks the outcome: 1 means no client can be built, 2 means the connection is
    // refused, and other ports succeed. The attempt is recorded first, so failed entries appear in
    // `tried` as well.
    if (addr.port == 1) co_return MeshStreamResult{nullptr, true, ""};
    if (addr.port == 2) co_return MeshStreamResult{nullptr, false, "refused"};
    co_return MeshStreamResult{std::make_shared<MeshStream>(), false, ""};
  }
  bool has_channel_endpoint() const override { return endpoint; }
  asio::awaitable<MeshHandshakeResult> channel_handshake(std::shared_ptr<MeshStream>) override {
    auto c = std::make_shared<FakeChannel>();
    // Kept in opening order, so a test can tell an evicted or replaced channel from its successor
    // by index.
    opened.push_back(c);
    co_return MeshHandshakeResult{c, ""};
  }
  void drive_channel(std::shared_ptr<MeshChannel>, const std::string& node) override {
    ++driven;
    driven_nodes.push_back(node);
  }
  void start_punch(std::uint32_t, std::shared_ptr<MeshChannel>, std::shared_ptr<PeerRecord>) override {
    ++punches;
  }
  // With no direct connection on offer, a route found in these tests has to rest on a channel.
  std::shared_ptr<DirectPeerConnection> take_direct_connection(std::uint32_t) override { return nullptr; }
  std::int64_t now_unix() const override { return now; }

  MeshHttpReply reply;
  std::shared_ptr<FakeChannel> home = std::make_shared<FakeChannel>();
  std::string own = "own-node";
  bool factory = true, endpoint = true;
  int posts = 0, driven = 0, punches = 0;
  std::vector<std::string> driven_nodes;
  std::string last_path;
  Bytes last_body;
  std::vector<std::string> tried;
  std::vector<std::shared_ptr<FakeChannel>> opened;
  // Moves only when a test changes it, so ttl expiry does not depend on how long the test takes.
  std::int64_t now = 1000;
};

void answer(FakeServices& s, bool found, std::string node, std::vector<MeshEntry> entries = {},
            std::uint64_t ttl = 60) {
  auto b = response(found, ttl, std::move(node), std::move(entries));
  s.reply = MeshHttpReply{200, std::string(b.begin(), b.end()), std::nullopt};
}

TEST(MeshRouteSearch, HomeChannelForOwnOrEmptySerial) {
  auto svc = std::make_shared<FakeServices>();
  MeshRouteSearch search(svc);
  for (std::string node : {"", "own-node"}) {
    answer(*svc, true, node);
    // The serial's length makes the addresses differ (0x0a000000 for the empty one, 0x0a000008 for
    // the eight letters of "own-node"), so the second lookup cannot be served from the first one's
    // cached answer.
    auto r = run(search.find_mesh_route(0x0a000000u + static_cast<std::uint32_t>(node.size())));
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<MeshRouteHandle&>(*r).channel, svc->home);
  }
  // The home channel is used without entering the peer channel cache, yet a punch is started for
  // both routes.
  EXPECT_EQ(search.cached_channels(), 0u);
  EXPECT_EQ(svc->punches, 2);
  EXPECT_EQ(svc->last_path, "/api/mesh/resolve");
  EXPECT_EQ(svc->last_body, encode_resolve_request(0x0a000008u));
  svc->home = nullptr;
  answer(*svc, true, "");
  EXPECT_FALSE(run(search.find_mesh_route(0x0a0000ffu)));
}

TEST(MeshRouteSearch, EntriesTriedInOrder) {
  LogCapture logs;
  auto svc = std::make_shared<FakeServices>();
  MeshRouteSearch search(svc);
  answer(*svc, true, "peer-node",
         {MeshEntry{"not-an-ip", 9, 1, {}}, MeshEntry{"1.1.1.1", 9, 0, {}}, MeshEntry{"2.2.2.2", 1, 1, {}},
          MeshEntry{"3.3.3.3", 2, 2, {}}, MeshEntry{"4.4.4.4", 9, 3, {}}, MeshEntry{"5.5.5.5", 9, 1, {}}});
  auto r = run(search.find_mesh_route(167772161));
  ASSERT_TRUE(r);
  EXPECT_EQ(svc->tried, (std::vector<std::string>{"2.2.2.2:1", "3.3.3.3:2", "4.4.4.4:9"}));
  EXPECT_TRUE(logs.has("corvel_core::mesh::dataplane mesh: unknown entry protocol 0, skipped"));
  EXPECT_TRUE(logs.has("mesh: cannot build client for entry 2.2.2.2:1"));
  EXPECT_TRUE(logs.has("mesh: entry 3.3.3.3:2 unreachable: refused"));
  EXPECT_TRUE(logs.has("mesh peer channel established: node=peer-node"));
  EXPECT_EQ(svc->driven_nodes, std::vector<std::string>{"peer-node"});
  // the cached channel is reused
  auto again = run(search.find_mesh_route(167772161));
  EXPECT_EQ(svc->opened.size(), 1u);
  EXPECT_EQ(svc->posts, 1);  // the answer is cached for its ttl

  // A new address is needed here, because the earlier answer for 167772161 is still within its ttl
  // and would hide this one.
  answer(*svc, true, "dead-node", {MeshEntry{"6.6.6.6", 2, 1, {}}});
  EXPECT_FALSE(run(search.find_mesh_route(167772162)));
  EXPECT_TRUE(logs.has("mesh peer channel to dead-node failed: all 1 entries unreachable"));
}

TEST(MeshRouteSearch, AtMostFourPeerChannels) {
  auto svc = std::make_shared<FakeServices>();
  tavo::async::VirtualClock clock;
  MeshRouteSearch search(svc, std::string(kDefaultMeshResolvePath), &clock);
  for (int k = 0; k < 5; ++k) {
    // Gives each channel a distinct time of use, so that node-0 is clearly the oldest when the
    // fifth channel pushes the count past four.
    clock.advance(std::chrono::seconds(1));
    answer(*svc, true, "node-" + std::to_string(k), {MeshEntry{"7.7.7.7", 9, 1, {}}});
    ASSERT_TRUE(run(search.find_mesh_route(100 + k)));
  }
  EXPECT_EQ(search.cached_channels(), 4u);
  EXPECT_TRUE(svc->opened[0]->closed);  // least recently used
  EXPECT_FALSE(svc->opened[4]->closed);
  // a closed channel is removed at lookup and a new one opened
  svc->opened[4]->closed = true;
  svc->now += 1000;  // answers expire
  answer(*svc, true, "node-4", {MeshEntry{"7.7.7.7", 9, 1, {}}});
  ASSERT_TRUE(run(search.find_mesh_route(104)));
  // Five from the loop plus the replacement for node-4, which is now opened[5].
  EXPECT_EQ(svc->opened.size(), 6u);
  // The manager of an ended channel forgets its entry, and only its own.
  EXPECT_EQ(search.cached_channels(), 4u);
  // The cache holds opened[5] under this name, so the late report from the old channel does not
  // match and must leave the live entry alone. Matching by name alone would drop it and give 3
  // here.
  search.forget_channel("node-4", svc->opened[4].get());
  EXPECT_EQ(search.cached_channels(), 4u);
  search.forget_channel("node-4", svc->opened[5].get());
  EXPECT_EQ(search.cached_channels(), 3u);
}

TEST(MeshRouteSearch, ResolveFailuresAndNegativeAnswers) {
  LogCapture logs;
  auto svc = std::make_shared<FakeServices>();
  MeshRouteSearch search(svc);
  svc->reply = MeshHttpReply{503, "", std::nullopt};
  EXPECT_FALSE(run(search.find_mesh_route(167772161)));
  EXPECT_TRUE(logs.has("mesh resolve 167772161 failed: "));
  // MessagePack never uses the byte 0xc1, so a 200 reply with this body fails in decoding rather
  // than by HTTP status.
  svc->reply = MeshHttpReply{200, "\xc1", std::nullopt};
  EXPECT_FALSE(run(search.find_mesh_route(167772161)));
  svc->reply = MeshHttpReply{0, "", std::string("connection reset")};
  EXPECT_FALSE(run(search.find_mesh_route(167772161)));
  // All three lookups use the same address, so a remembered failure would show up as fewer posts.
  EXPECT_EQ(svc->posts, 3);  // failures are not remembered

  answer(*svc, false, "", {}, 30);
  EXPECT_FALSE(run(search.find_mesh_route(5)));
  EXPECT_FALSE(run(search.find_mesh_route(5)));
  EXPECT_EQ(svc->posts, 4);  // negative answer cached
  // The answer was stored at 1000 with ttl 30, so this lands exactly on 1030 and pins the
  // boundary: at that second the answer has already expired.
  svc->now += 30;
  EXPECT_FALSE(run(search.find_mesh_route(5)));
  EXPECT_EQ(svc->posts, 5);

  // The entry's port would connect, so the missing client factory is what prevents a route here.
  svc->factory = false;
  answer(*svc, true, "other", {MeshEntry{"7.7.7.7", 9, 1, {}}});
  EXPECT_FALSE(run(search.find_mesh_route(6)));
}

// A resolve reply is read twice: a non-zero `code` fails the call before anything else is
// looked at; then the record in either form, its errors naming what is wrong.
TEST(ResolveReply, CodeFirstThenTheRecordInEitherForm) {
  namespace mp = tavo::msgpack;
  // Takes the header count from the number of field writers, so each writer must emit exactly one
  // key and one value. Repeating a writer yields a duplicate key, which one case relies on.
  auto map = [](std::initializer_list<std::function<void(mp::Writer&)>> fields) {
    mp::Writer w;
    w.map_header(static_cast<std::uint32_t>(fields.size()));
    for (const auto& f : fields) f(w);
    return w.take();
  };
  auto kv_uint = [](std::string k, std::uint64_t v) {
    // Captures by copy, since the writer runs only later, inside map(), when these parameters are
    // gone.
    return [k, v](mp::Writer& w) {
      w.str(k);
      w.uint(v);
    };
  };
  auto kv_int = [](std::string k, std::int64_t v) {
    return [k, v](mp::Writer& w) {
      w.str(k);
      w.sint(v);
    };
  };
  auto kv_bool = [](std::string k, bool v) {
    return [k, v](mp::Writer& w) {
      w.str(k);
      w.boolean(v);
    };
  };
  auto entries = [](std::function<void(mp::Writer&)> entry) {
    return [entry](mp::Writer& w) {
      w.str("entries");
      w.array_header(1);
      entry(w);
    };
  };
  auto entry_map = [](bool with_protocol, std::uint64_t protocol, bool domains_text) {
    return [=](mp::Writer& w) {
      // Leaving out the protocol must also lower the pair count; otherwise the reader would take
      // bytes after the entry as its fourth pair, and the case would fail for another reason than
      // the missing field.
      w.map_header(with_protocol ? 4 : 3);
      w.str("ip");
      w.str("1.2.3.4");
      w.str("port");
      w.uint(443);
      if (with_protocol) {
        w.str("protocol");
        w.uint(protocol);
      }
      w.str("vless_domains");
      if (domains_text) {
        w.str("a.example");
      } else {
        w.array_header(1);
        w.str("a.example");
      }
    };
  };
  mp::Writer arr;
  // Array form carries no keys, so position decides the meaning: code, found, node serial,
  // entries, ttl. The inner entry stops after ip, port and protocol, which shows that its domains
  // may be absent.
  arr.array_header(5);
  arr.uint(0);
  arr.boolean(true);
  arr.str("n1");
  arr.array_header(1);
  arr.array_header(3);
  arr.str("5.6.7.8");
  arr.uint(8443);
  arr.uint(2);
  arr.uint(30);
  mp::Writer short_arr;
  // Holds just code and found. The expected error says 4, not 2, because ttl, the required
  // element, sits at index 4.
  short_arr.array_header(2);
  short_arr.uint(0);
  short_arr.boolean(true);

  struct Case {
    const char* what;
    Bytes body;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"a non-zero code with a found answer", map({kv_uint("code", 500), kv_bool("found", true), kv_uint("ttl", 30)}),
       "business error code 500"},
      {"only a business code", map({kv_uint("code", 20027)}), "business error code 20027"},
      {"a negative code", map({kv_int("code", -3)}), "business error code -3"},
      {"no code, found with ttl", map({kv_bool("found", true), kv_uint("ttl", 30)}), ""},
      {"the array form", arr.take(), ""},
      {"a cut array", short_arr.take(),
       "decode body: invalid length 4, expected struct ResolveResponse with 5 elements"},
      {"no ttl", map({kv_bool("found", false)}), "decode body: missing field `ttl`"},
      {"a repeated key", map({kv_bool("found", true), kv_bool("found", true), kv_uint("ttl", 1)}),
       "decode body: duplicate field `found`"},
      {"an entry without protocol",
       map({kv_bool("found", true), kv_uint("ttl", 1), entries(entry_map(false, 0, false))}),
       "decode body: missing field `protocol`"},
      {"an entry protocol above 255",
       map({kv_bool("found", true), kv_uint("ttl", 1), entries(entry_map(true, 300, false))}),
       "decode body: invalid value: integer `300`, expected u8"},
      {"domains that are no list",
       map({kv_bool("found", true), kv_uint("ttl", 1), entries(entry_map(true, 1, true))}),
       "decode body: invalid type: string \"a.example\", expected a sequence"},
      {"a ttl above 32 bits", map({kv_bool("found", true), kv_uint("ttl", 1ull << 32)}),
       "decode body: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = decode_resolve_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error;
    } else {
      EXPECT_FALSE(d);
      EXPECT_EQ(d.error, c.error);
    }
  }
  // Index 4 is the array-form case above; a case inserted before it would shift this lookup to
  // another body.
  const auto array_form = decode_resolve_response(cases[4].body);
  ASSERT_TRUE(array_form);
  EXPECT_TRUE(array_form.value->found);
  EXPECT_EQ(array_form.value->node_serial, "n1");
  EXPECT_EQ(array_form.value->ttl, 30u);
  ASSERT_EQ(array_form.value->entries.size(), 1u);
  EXPECT_EQ(array_form.value->entries[0].ip, "5.6.7.8");
  EXPECT_EQ(array_form.value->entries[0].port, 8443);
  EXPECT_EQ(array_form.value->entries[0].protocol, 2);
  EXPECT_TRUE(array_form.value->entries[0].vless_domains.empty());
}

// The route search takes a reply with a non-zero code as a failure: nothing found, and
// nothing remembered for the next flow.
TEST(MeshRouteSearch, AReplyWithABusinessCodeIsAFailedResolve) {
  LogCapture logs;
  auto svc = std::make_shared<FakeServices>();
  MeshRouteSearch search(svc);
  // Apart from its code this is a usable found answer with a ttl. If the code were ignored, the
  // answer would be cached and the second lookup would leave `posts` at 1.
  tavo::msgpack::Writer w;
  w.map_header(3);
  w.str("code");
  w.uint(500);
  w.str("found");
  w.boolean(true);
  w.str("ttl");
  w.uint(30);
  const auto b = w.take();
  svc->reply = MeshHttpReply{200, std::string(b.begin(), b.end()), std::nullopt};
  EXPECT_FALSE(run(search.find_mesh_route(7)));
  EXPECT_TRUE(logs.has("mesh resolve 7 failed: business error code 500"));
  EXPECT_FALSE(run(search.find_mesh_route(7)));
  EXPECT_EQ(svc->posts, 2);
}

}  // namespace
}  // namespace corvel::rules

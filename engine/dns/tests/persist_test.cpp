#include "engine/dns/state/persist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "engine/dns/tests/allocate.hpp"
#include "lib/dns/text.hpp"
#include "lib/encoding/hex.hpp"

using namespace corvel::dns;
using namespace std::chrono_literals;
namespace rt = tavo::dns::rtype;
using corvel::dns::testing::allocate;
using corvel::dns::testing::record;

namespace {
std::string hex(const Bytes& b) {
  return tavo::encoding::hex_encode(b);
}
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/corvel-dns-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void write(const std::string& f, const Bytes& b) {
    std::ofstream o(path + "/" + f, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), b.size());
  }
};
}  // namespace

TEST(DnsStateFiles, ExactEncodings) {
  EXPECT_EQ(hex(*encode_ip_cache({})), "90");
  IpCacheDisk d{"abc", rt::A, fake_ipv4_from_index(5), std::nullopt, 1700000000};
  EXPECT_EQ(hex(*encode_ip_cache({d})), "9196a3616263a14194ccc6120005c090ce6553f100");
  IpCacheDisk u{"x", 65280, std::nullopt, fake_ipv6_from_index(1), 1};
  std::string enc = hex(*encode_ip_cache({u}));
  EXPECT_NE(enc.find("81a7556e6b6e6f776ecdff00"), std::string::npos) << enc;
  EXPECT_NE(enc.find("dc0010"), std::string::npos) << "16-byte address uses the array16 header";
  EXPECT_EQ(hex(*encode_allocator(AllocatorDisk{})),
            "9292900192900"
            "1");
}

TEST(DnsStateFiles, RecordsDecodeFromArraysAndMaps) {
  // Map form, keys reordered, one extra key.
  Bytes map = {0x91, 0x87, 0xa4, 't',  'i',  'm',  'e',  0x05, 0xa5, 'e', 'x', 't', 'r', 'a', 0xc0,
               0xa4, 'n',  'a',  'm',  'e',  0xa1, 'n',  0xab, 'r',  'e', 'c', 'o', 'r', 'd', '_',
               't',  'y',  'p',  'e',  0xa1, 'A',  0xa9, 'f',  'a',  'k', 'e', '_', 'i', 'p', 'v',
               '4',  0x94, 0xcc, 198,  18,   0,    9,    0xa9, 'f',  'a', 'k', 'e', '_', 'i', 'p',
               'v',  '6',  0xc0, 0xa7, 'r',  'e',  'a',  'l',  '_',  'i', 'p', 0x90};
  auto l = decode_ip_cache(map);
  ASSERT_TRUE(l) << l.error().display();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "n");
  EXPECT_EQ((*l)[0].fake_ipv4, fake_ipv4_from_index(9));
  EXPECT_EQ((*l)[0].time, 5u);

  struct Case {
    const char* what;
    Bytes b;
    const char* error;
  } cases[] = {
      {"short array",
       {0x91, 0x93, 0xa1, 'n', 0xa1, 'A', 0xc0},
       "invalid length 3, expected struct IpCacheDisk with 6 elements"},
      {"missing time",
       {0x91, 0x85, 0xa4, 'n',  'a', 'm',  'e', 0xa1, 'n',  0xab, 'r', 'e', 'c', 'o', 'r', 'd',  '_',  't',
        'y',  'p',  'e',  0xa1, 'A', 0xa9, 'f', 'a',  'k',  'e',  '_', 'i', 'p', 'v', '4', 0xc0, 0xa9, 'f',
        'a',  'k',  'e',  '_',  'i', 'p',  'v', '6',  0xc0, 0xa7, 'r', 'e', 'a', 'l', '_', 'i',  'p',  0x90},
       "missing field `time`"},
      {"huge array header", {0xdd, 0xff, 0xff, 0xff, 0xff, 0x90}, "unexpected end of MessagePack data"},
      {"huge map header", {0xdf, 0x7f, 0xff, 0xff, 0xff}, "unexpected end of MessagePack data"},
      {"huge string", {0x91, 0x96, 0xdb, 0xff, 0xff, 0xff, 0xff}, "unexpected end of MessagePack data"},
  };
  for (auto& c : cases) {
    auto r = decode_ip_cache(c.b);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
  // Nesting past the budget is refused without exhausting the stack.
  Bytes deep(5000, 0x91);
  deep.push_back(0x90);
  auto r = decode_ip_cache(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "recursion limit exceeded");
}

// The three state files' readers at the nesting limit: 1023 nested arrays are
// read (and refused for their shape), from 1024 on the reader stops at the limit.
TEST(DnsStateFiles, NestingAtTheDepthLimit) {
  const auto nested = [](std::size_t depth) {
    Bytes b(depth, 0x91);  // arrays of one element, around a 0
    b.push_back(0x00);
    return b;
  };
  struct StateReader {
    const char* file;
    std::function<std::optional<std::string>(const Bytes&)> error;
  };
  const auto error_of = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().text;
  };
  const StateReader readers[] = {
      {"fakeip.bin", [&](const Bytes& b) { return error_of(decode_ip_cache(b)); }},
      {"fakeip_allocator.bin", [&](const Bytes& b) { return error_of(decode_allocator(b)); }},
      {"dnscache.bin", [&](const Bytes& b) { return error_of(decode_dns_cache(b)); }},
  };
  const struct {
    std::size_t depth;
    bool at_limit;
  } depths[] = {{1022, false}, {1023, false}, {1024, true}, {1025, true}, {100000, true}};
  for (const auto& reader : readers) {
    for (const auto& d : depths) {
      SCOPED_TRACE(std::string(reader.file) + " at depth " + std::to_string(d.depth));
      const auto error = reader.error(nested(d.depth));
      ASSERT_TRUE(error);  // no file is an array of arrays
      EXPECT_EQ(*error == "recursion limit exceeded", d.at_limit) << *error;
    }
  }
}

TEST(DnsStateFiles, SaveAndRestoreRoundTrip) {
  TempDir dir;
  ManualClock clock;
  auto st = restore_dns_state(dir.path, clock);
  EXPECT_EQ(st->fake_ip->snapshot_pools().first.next, 1u);
  {
    auto a = allocate(*st->fake_ip, "keep.example", rt::A, true);
    ASSERT_TRUE(st->fake_ip->try_record_assignment("keep.example", rt::A, *a, true, false));
    auto b = allocate(*st->fake_ip, "gone.example", rt::A, true);  // never recorded
  }
  CacheKey k{*tavo::dns::Name::from_text("keep.example."), rt::A, tavo::dns::rclass::IN};
  tavo::dns::Record rec{k.name, rt::A, tavo::dns::rclass::IN, 300, tavo::dns::Ipv4{{192, 0, 2, 1}}};
  tavo::dns::Record https{k.name, rt::HTTPS, tavo::dns::rclass::IN, 300,
                          tavo::dns::SvcbData{1, tavo::dns::Name(), {{1, {2, 'h', '2'}}}}};
  st->dns_cache.load()->insert(k, {rec, https}, clock.now() + 600s);
  clock.advance(1h);
  save_fake_ip_state(*st);
  for (const char* f : {"dnscache.bin", "fakeip.bin", "fakeip_allocator.bin"}) {
    SCOPED_TRACE(f);
    auto perms = std::filesystem::status(dir.path + "/" + f).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Restored a week later: idle for a week and an hour.
  ManualClock later;
  later.set_wall(clock.wall_now() + std::chrono::hours(24 * 7));
  auto back = restore_dns_state(dir.path, later);
  auto e = back->fake_ip->find_by_name("keep.example", rt::A);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fake_ipv4, fake_ipv4_from_index(1));
  // The pool follows the surviving entries: the unrecorded index 2 is free again.
  auto pools = back->fake_ip->snapshot_pools();
  EXPECT_EQ(pools.first.next, 2u);
  auto cached = back->dns_cache.load()->lookup(k);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->records.size(), 2u);
  EXPECT_EQ(cached->records[0], rec);
  EXPECT_EQ(cached->records[1], https);
  // The entry keeps its idle age across the restart: a clean of entries idle for
  // eight days leaves it, the clean of those idle for seven days removes it.
  EXPECT_EQ(back->fake_ip->clean_fake_ips(std::chrono::hours(24 * 8)), 0u);
  EXPECT_EQ(back->fake_ip->clean_fake_ips(std::chrono::hours(24 * 7)), 1u);
  EXPECT_FALSE(back->fake_ip->find_by_name("keep.example", rt::A));
}

// A replaced entry whose address was used after the replacement is the newer
// record of its name, yet after a restart the name keeps its current address.
TEST(DnsStateFiles, ReplacedEntryDoesNotTakeItsNameBack) {
  TempDir dir;
  ManualClock clock;
  auto st = restore_dns_state(dir.path, clock);
  record(*st->fake_ip, "moved.example", rt::A, fake_ipv4_from_index(1), std::nullopt);
  clock.advance(1h);
  record(*st->fake_ip, "moved.example", rt::A, fake_ipv4_from_index(2), std::nullopt);
  clock.advance(1h);
  ASSERT_TRUE(st->fake_ip->use_fake_ip(fake_ipv4_from_index(1)));  // the old address, used last
  save_fake_ip_state(*st);

  ManualClock later;
  auto back = restore_dns_state(dir.path, later);
  auto e = back->fake_ip->find_by_name("moved.example", rt::A);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fake_ipv4, fake_ipv4_from_index(2));
}

TEST(DnsStateFiles, CorruptFilesGiveEmptyStateWithClearError) {
  TempDir dir;
  std::vector<std::string> lines;
  dir.write("fakeip.bin", {0xdd, 0x7f, 0xff, 0xff, 0xff, 0x01});
  dir.write("fakeip_allocator.bin", {0x92, 0x92, 0x90});
  dir.write("dnscache.bin", {0xff, 0x00});
  std::shared_ptr<DnsState> st;
  {
    tavo::log::ScopedBackend capture(
        [&](LogLevel, std::string_view, std::string_view t) { lines.emplace_back(t); }, LogLevel::Debug);
    st = restore_dns_state(dir.path);
  }
  EXPECT_EQ(st->fake_ip->queue_size(), 0u);
  EXPECT_EQ(st->dns_cache.load()->capacity(), kDefaultDnsCacheCapacity);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "load fakeip: unexpected end of MessagePack data");
  EXPECT_EQ(lines[1].rfind("load fakeip allocator: ", 0), 0u);
}

TEST(DnsStateFiles, ForeignRangesAreDiscarded) {
  TempDir dir;
  IpCacheDisk d{"old", rt::A, tavo::dns::Ipv4{{172, 19, 0, 3}}, std::nullopt, 1};
  dir.write("fakeip.bin", *encode_ip_cache({d}));
  auto st = restore_dns_state(dir.path);
  EXPECT_EQ(st->fake_ip->queue_size(), 0u);
}

// A saved time a little ahead (a wall clock corrected since) counts from that
// time; one far in the future is taken as the load time, so the entry can still
// become idle and give its address back.
TEST(DnsStateFiles, FutureTimesOfEntries) {
  TempDir dir;
  ManualClock clock;
  using namespace std::chrono;
  const auto wall =
      static_cast<uint64_t>(duration_cast<seconds>(clock.wall_now().time_since_epoch()).count());
  IpCacheDisk near{"near.example", rt::A, fake_ipv4_from_index(1), std::nullopt, wall + 600};
  IpCacheDisk far{"far.example", rt::A, fake_ipv4_from_index(2), std::nullopt, wall + 10ull * 365 * 86400};
  dir.write("fakeip.bin", *encode_ip_cache({near, far}));
  auto st = restore_dns_state(dir.path, clock);
  ASSERT_EQ(st->fake_ip->queue_size(), 2u);
  clock.advance(400s);
  EXPECT_EQ(st->fake_ip->clean_fake_ips(300s), 1u);
  EXPECT_TRUE(st->fake_ip->find_by_name("near.example", rt::A));
  EXPECT_FALSE(st->fake_ip->find_by_name("far.example", rt::A));
}

// The heap figures of a running engine, read through corvel.h, in a program
// that links the counting allocator as the tunnel executable does: the
// console's allocator figures and the memory model the governor decides on
// move with what goes through the counting entry points, whether called
// directly or reached by operator new.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/infra/memory/counting_alloc.hpp"
#include "engine/lifecycle/corvel.h"
#include "engine/lifecycle/payload.hpp"
#include "testing/service/standin.hpp"

namespace {

namespace lc = corvel::lifecycle;
namespace mem = corvel::infra::memory;

void collect(void* ctx, const char* text) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(text);
}

// The two heap figures of the "mem" report, in MiB.
struct HeapFigures {
  double core_live = -1;     // allocator: core live
  double brake_heap = -1;    // the model's heap, beside the inbound brake
};

std::optional<double> mib_after(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  return std::stod(line.substr(prefix.size()));
}

HeapFigures read_figures(CorvelHandle* h) {
  std::vector<std::string> lines;
  EXPECT_EQ(corvel_command(h, "mem", &lines, collect), 0);
  HeapFigures f;
  for (const auto& l : lines) {
    if (auto v = mib_after(l, "  core live       : ")) f.core_live = *v;
    if (auto v = mib_after(l, "  inbound brake   : heap ")) f.brake_heap = *v;
  }
  EXPECT_GE(f.core_live, 0) << "no core live line";
  EXPECT_GE(f.brake_heap, 0) << "no inbound brake line";
  return f;
}

}  // namespace

TEST(CountedHeap, EngineFiguresFollowTheCountingEntryPoints) {
  tavo::testing::ServiceStandin standin;
  char tmpl[] = "/tmp/corvel_counted_heap_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  lc::NoDnsEndpoint ep;
  ep.ip = *lc::IpAddr::parse("127.0.0.1");
  ep.port = standin.port();
  ep.domain = "localhost";
  auto route = lc::encode_api_route({ep});
  auto headers = lc::encode_header_map({{"user-agent", "t"}});
  CorvelConfig cfg{route.data(), route.size(), dir.c_str(), headers.data(), headers.size()};
  CorvelCallbacks cb{nullptr, nullptr, nullptr};
  CorvelHandle* h = nullptr;
  ASSERT_EQ(corvel_new(&cfg, &cb, &h), 0);

  // 256 MiB, far above what the idle engine's own threads allocate or free
  // meanwhile; the pages are never touched.
  constexpr std::size_t kBlock = std::size_t{256} << 20;
  constexpr double kMiB = 256, kSlack = 16;
  struct Way {
    const char* name;
    void* (*take)();
    void (*give)(void*);
  };
  const Way ways[] = {
      {"counted_alloc", [] { return mem::counted_alloc(kBlock, 64); }, [](void* p) { mem::counted_dealloc(p); }},
      {"operator new", [] { return static_cast<void*>(new char[kBlock]); },
       [](void* p) { delete[] static_cast<char*>(p); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const auto before = read_figures(h);
    void* block = way.take();
    ASSERT_NE(block, nullptr);
    const auto held = read_figures(h);
    way.give(block);
    const auto after = read_figures(h);
    EXPECT_GT(held.core_live - before.core_live, kMiB - kSlack);
    EXPECT_GT(held.brake_heap - before.brake_heap, kMiB - kSlack);
    EXPECT_GT(held.core_live - after.core_live, kMiB - kSlack);
    EXPECT_GT(held.brake_heap - after.brake_heap, kMiB - kSlack);
  }
  EXPECT_EQ(corvel_destroy(h), 0);
  std::filesystem::remove_all(dir);
}

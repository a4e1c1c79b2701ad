// Linked with the replaced operator new/delete: every new is counted.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/infra/memory/counting_alloc.hpp"

using namespace corvel::infra::memory;

TEST(CountingNew, NewAndDeleteAreCounted) {
  auto [a0, f0] = heap_counters();
  auto* v = new std::vector<char>(1 << 20);
  auto [a1, f1] = heap_counters();
  EXPECT_GE(a1 - a0, std::uint64_t{1} << 20);
  std::uint64_t live_before = heap_live_of(a1, f1);
  delete v;
  auto [a2, f2] = heap_counters();
  EXPECT_GE(f2 - f1, std::uint64_t{1} << 20);
  EXPECT_LT(heap_live_of(a2, f2), live_before);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMallocCounted = false;  // the sanitizer keeps its own malloc
#else
constexpr bool kMallocCounted = true;
#endif

// Each block counts with exactly the allocator's usable size on both sides:
// small, large, of its own mapping, aligned.
TEST(CountingNew, MallocCountsTheUsableSizeBothWays) {
  if (!kMallocCounted) GTEST_SKIP() << "malloc is the sanitizer's here";
  struct Case {
    std::size_t size, align;
  };
  const Case cases[] = {{0, 0},      {1, 0},        {24, 0},   {25, 0},      {200, 0},        {4000, 0},
                        {200000, 0}, {3u << 20, 0}, {128, 64}, {8192, 4096}, {2u << 20, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align);
    auto [a0, f0] = heap_counters();
    void* p = c.align ? std::aligned_alloc(c.align, c.size) : std::malloc(c.size);
    auto [a1, f1] = heap_counters();
    ASSERT_NE(p, nullptr);
    const std::size_t usable = malloc_usable_size(p);
    EXPECT_GE(usable, c.size);
    EXPECT_EQ(a1 - a0, usable);
    std::free(p);
    auto [a2, f2] = heap_counters();
    EXPECT_EQ(f2 - f1, usable);
    EXPECT_EQ(f1 - f0, 0u);
  }
}

// Which C call a request goes to: small (alignment at most 16, size at least
// the alignment) to malloc, any other to an aligned block of at least 8.
TEST(CountingEntryPoints, SmallRequestsGoToMalloc) {
  struct Case {
    std::size_t size, align;
    bool malloc;
  };
  const Case cases[] = {{8, 8, true},   {8, 16, false}, {64, 32, false}, {2, 4, false},
                        {4, 4, true},   {8, 4, true},   {0, 1, false},   {1, 1, true},
                        {16, 16, true}, {4096, 4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align);
    EXPECT_EQ(takes_malloc(c.size, c.align), c.malloc);
    void* p = counted_alloc(c.size, c.align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % std::max<std::size_t>(c.align, c.malloc ? 1 : 8), 0u);
    counted_dealloc(p);
    void* z = counted_alloc_zeroed(c.size, c.align);
    ASSERT_NE(z, nullptr);
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(static_cast<unsigned char*>(z)[i], 0);
    counted_dealloc(z);
  }
}

// The counts: an allocation and its release balance (heap_live back where it
// was); a reallocation counts the new block as allocated and the old one as
// freed; a request that gets null counts nothing.
TEST(CountingEntryPoints, CountsBalance) {
  {
    auto [a0, f0] = heap_counters();
    void* p = counted_alloc(100, 8);
    ASSERT_NE(p, nullptr);
    const std::size_t usable = malloc_usable_size(p);
    EXPECT_GE(usable, 100u);
    counted_dealloc(p);
    auto [a1, f1] = heap_counters();
    EXPECT_EQ(a1 - a0, usable);
    EXPECT_EQ(f1 - f0, usable);
  }
  struct Realloc {
    std::size_t align, from, to;
  };
  for (auto r : {Realloc{8, 100, 300}, Realloc{64, 16, 128}, Realloc{8, 300, 20}}) {
    SCOPED_TRACE(testing::Message() << r.from << " to " << r.to << " align " << r.align);
    void* p = counted_alloc(r.from, 8);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, r.from);
    const std::size_t old_usable = malloc_usable_size(p);
    auto [a0, f0] = heap_counters();
    void* q = counted_realloc(p, r.align, r.to);
    auto [a1, f1] = heap_counters();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % r.align, 0u);
    EXPECT_EQ(static_cast<unsigned char*>(q)[std::min(r.from, r.to) - 1], 0x5a);
    EXPECT_EQ(a1 - a0, malloc_usable_size(q));
    EXPECT_EQ(f1 - f0, old_usable);
    counted_dealloc(q);
  }
  auto [a0, f0] = heap_counters();
  EXPECT_EQ(counted_alloc(8, std::size_t{1} << 32), nullptr);
  EXPECT_EQ(counted_alloc_zeroed(8, std::size_t{1} << 32), nullptr);
  auto [a1, f1] = heap_counters();
  EXPECT_EQ(a1, a0);
  EXPECT_EQ(f1, f0);
}

TEST(CountingNew, AlignedNewBalances) {
  struct alignas(128) Big {
    char data[256];
  };
  auto [a0, f0] = heap_counters();
  {
    auto p = std::make_unique<Big>();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % 128, 0u);
  }
  auto [a1, f1] = heap_counters();
  EXPECT_GE(a1 - a0, 256u);
  EXPECT_EQ(a1 - a0, f1 - f0);
}

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/infra/memory/governor.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "testing/child/child.hpp"

namespace {

// A memory control group of our own with a limit, removed at the end; empty
// path when this machine does not let us make one.
struct LimitedGroup {
  std::string dir;
  bool v2 = false;
  explicit LimitedGroup(std::uint64_t limit) {
    const std::string name = "/tavo-governor-test-" + std::to_string(::getpid());
    const std::pair<std::string, bool> roots[] = {{"/sys/fs/cgroup/memory", false}, {"/sys/fs/cgroup", true}};
    for (const auto& [root, unified] : roots) {
      std::error_code ec;
      if (unified && !std::filesystem::exists(root + "/cgroup.controllers")) continue;
      if (!unified && !std::filesystem::exists(root + "/memory.limit_in_bytes")) continue;
      if (!std::filesystem::create_directory(root + name, ec) || ec) continue;
      std::ofstream(root + name + (unified ? "/memory.max" : "/memory.limit_in_bytes")) << limit;
      if (!unified) std::ofstream(root + name + "/memory.memsw.limit_in_bytes") << limit;
      dir = root + name;
      v2 = unified;
      return;
    }
  }
  ~LimitedGroup() {
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

}  // namespace

// In a group limited to 64 MiB the governor reads the group's limit and use
// (not the fallback budget), and heap growth toward the limit engages the brake
// before the kernel has to step in.
TEST(CountingNew, GovernorBrakesInALimitedControlGroup) {
  constexpr std::uint64_t kLimit = 64ull << 20;
  LimitedGroup group(kLimit);
  if (group.dir.empty()) GTEST_SKIP() << "no memory control group can be made here (needs root and cgroupfs)";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The child runs the check itself after a plain fork, which is sound because this process
  // runs no other thread: none can hold a lock (the allocator's) the child would inherit.
  ASSERT_EQ(tavo::testing::thread_count(), 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    std::ofstream(group.dir + "/cgroup.procs") << ::getpid();
    std::string report;
    auto sample = process_footprint();
    report += "kind=" + std::to_string(sample.kind) + " limit=" + std::to_string(sample.platform_limit);
    std::vector<std::unique_ptr<char[]>> held;
    bool braked = false;
    std::uint64_t heap_at_brake = 0, footprint_at_brake = 0;
    for (int step = 0; step < 64 && !braked; ++step) {
      for (int i = 0; i < 5; ++i) {
        auto s = process_footprint();
        s.now_ms = static_cast<std::uint64_t>(step * 5 + i) * 1000;
        auto d = update_memory_model(s);
        if (d.brake) {
          braked = true;
          auto snap = compute_memory_model();
          heap_at_brake = snap.heap_live;
          footprint_at_brake = snap.footprint;
          break;
        }
      }
      if (braked) break;
      auto block = std::make_unique<char[]>(1 << 20);
      std::memset(block.get(), 1, 1 << 20);
      held.push_back(std::move(block));
    }
    report += braked ? " braked" : " no-brake";
    report += " heap=" + std::to_string(heap_at_brake) + " footprint=" + std::to_string(footprint_at_brake);
    (void)!::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The report is far below a pipe's capacity: the child never waits on its write.
  const auto ended = tavo::testing::wait_child(child, std::chrono::seconds(45));
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ASSERT_TRUE(ended) << "the child did not end within 45 s: " << report;
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed (signal " << WTERMSIG(status) << "): " << report;
  EXPECT_NE(report.find("kind=1 limit=" + std::to_string(kLimit)), std::string::npos) << report;
  EXPECT_NE(report.find(" braked"), std::string::npos) << report;
}

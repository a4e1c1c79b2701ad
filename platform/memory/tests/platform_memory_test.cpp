/*
 * Checks three things: the smaps_rollup parser on fixed text, a live reading of the running
 * process, and the cgroup limit lookup. The parser and cgroup tests hand in their input as
 * arguments, so their results don't depend on the machine's own memory setup. For the cgroup
 * table, FakeCgroupRoot writes the listed files to disk and its path stands in for the mount
 * point, with the text of /proc/self/cgroup passed beside it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/memory/footprint.hpp"

using namespace tavo::platform;

TEST(Footprint, ParsesSmapsRollup) {
    const char* text =
        "55d0c0000000-7ffd00000000 ---p 00000000 00:00 0                          [rollup]\n"
        "Rss:               12800 kB\n"
        "Pss:                9000 kB\n"
        "Anonymous:          4096 kB\n"
        "Swap:                  2 kB\n";
    auto r = parse_smaps_rollup(text);
    ASSERT_TRUE(r);
    // The text gives kB and the reading is in bytes: 12800 kB becomes 13107200, and the 2 kB of
    // swap below becomes 2048.
    EXPECT_EQ(r->footprint, 12800u * 1024);
    EXPECT_EQ(r->internal, 4096u * 1024);
    EXPECT_EQ(r->compressed, 2048u);
}

TEST(Footprint, MissingOrBadRssIsUnavailable) {
    EXPECT_FALSE(parse_smaps_rollup(""));
    EXPECT_FALSE(parse_smaps_rollup("Pss: 10 kB\n"));
    // A number that cannot be parsed makes the whole reading unavailable instead of giving a
    // footprint of 0.
    EXPECT_FALSE(parse_smaps_rollup("Rss: junk kB\n"));
    // The label has to match up to its colon; sharing the prefix "Rss" is not enough.
    EXPECT_FALSE(parse_smaps_rollup("RssX: 10 kB\n"));
}

TEST(Footprint, ReadsOwnProcess) {
    auto r = read_process_footprint();
    if (!r) GTEST_SKIP() << "/proc/self/smaps_rollup is not readable here";
    EXPECT_GT(r->footprint, 0u);
    (void)relieve_allocator();
}

#include <filesystem>
#include <fstream>

namespace {
// A cgroup tree in a temporary folder: (relative file, content) pairs.
struct FakeCgroupRoot {
    std::filesystem::path root;
    explicit FakeCgroupRoot(const std::vector<std::pair<std::string, std::string>>& files) {
        // The pid keeps parallel test processes apart, and the counter separates trees made within
        // one process.
        root = std::filesystem::temp_directory_path() /
               ("cgroup-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        for (auto& [rel, text] : files) {
            auto p = root / rel;
            // An ofstream does not create directories, so the parents must exist before the file
            // is opened.
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << text;
        }
    }
    // Runs also when a failed ASSERT leaves the test early, so no tree stays behind.
    ~FakeCgroupRoot() { std::filesystem::remove_all(root); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};
}  // namespace

TEST(CgroupMemory, ReadsLimitAndUse) {
    struct Case {
        const char* name;
        std::string proc;
        std::vector<std::pair<std::string, std::string>> files;
        // Limit first, then current use; nullopt where no limit should be found.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
    };
    // In "v2 tighter parent" the group's own limit is "max", so the parent's 5000 applies while
    // the use, 42, still comes from a/b. The "v1 unlimited" number is the largest signed 64-bit
    // value rounded down to a 4096-byte page, which must count as no limit.
    const std::vector<Case> cases = {
        {"v2 own limit", "0::/app\n", {{"app/memory.max", "67108864\n"}, {"app/memory.current", "1000\n"}},
         std::pair<std::uint64_t, std::uint64_t>{67108864, 1000}},
        {"v2 tighter parent", "0::/a/b\n",
         {{"a/memory.max", "5000\n"}, {"a/b/memory.max", "max\n"}, {"a/b/memory.current", "42\n"}},
         std::pair<std::uint64_t, std::uint64_t>{5000, 42}},
        {"v2 no limit anywhere", "0::/a\n", {{"a/memory.max", "max\n"}, {"a/memory.current", "42\n"}}, std::nullopt},
        {"v2 root group", "0::/\n", {{"memory.current", "42\n"}}, std::nullopt},
        {"v1 memory controller", "4:cpu,cpuacct:/x\n3:memory:/svc\n",
         {{"memory/svc/memory.limit_in_bytes", "1048576\n"}, {"memory/svc/memory.usage_in_bytes", "2048\n"}},
         std::pair<std::uint64_t, std::uint64_t>{1048576, 2048}},
        {"v1 unlimited", "3:memory:/svc\n",
         {{"memory/svc/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/svc/memory.usage_in_bytes", "2048\n"}},
         std::nullopt},
        {"path escaping the root", "0::/../etc\n", {}, std::nullopt},
        {"garbage", "nonsense\n0::\n", {}, std::nullopt},
        {"unreadable value", "0::/app\n", {{"app/memory.max", "lots\n"}, {"app/memory.current", "1\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCgroupRoot tree(c.files);
        auto got = read_cgroup_memory(c.proc, tree.root.string());
        // Has to be an ASSERT: once both sides agree, a present result guarantees that c.want can
        // be dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->limit, c.want->first);
            EXPECT_EQ(got->current, c.want->second);
        }
    }
}

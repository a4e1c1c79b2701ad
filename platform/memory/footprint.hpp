// Process memory readings and allocator relief on Linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {

// What the operating system reports about this process's memory, in bytes.
struct ProcessReading {
    std::uint64_t footprint = 0;   // resident set (Rss) of the process
    std::uint64_t internal = 0;    // anonymous resident memory
    std::uint64_t compressed = 0;  // memory swapped out
};

// Parses the text of /proc/<pid>/smaps_rollup. None when the "Rss:" line is missing.
std::optional<ProcessReading> parse_smaps_rollup(std::string_view text);

// Reads /proc/self/smaps_rollup; none when it cannot be read or parsed.
std::optional<ProcessReading> read_process_footprint();

// The memory limit of the process's control group and the group's current
// use, in bytes. cgroup v2: the smallest "memory.max" from the process's group
// up to the root, "memory.current" of its group; v1: the memory controller's
// "memory.limit_in_bytes" and "memory.usage_in_bytes". None when no limit is
// set or the files cannot be read.
struct CgroupMemory {
    std::uint64_t limit = 0;
    std::uint64_t current = 0;
};
// `proc_cgroup` is the text of /proc/self/cgroup; `root` the cgroup mount point.
std::optional<CgroupMemory> read_cgroup_memory(std::string_view proc_cgroup, const std::string& root);
std::optional<CgroupMemory> read_cgroup_memory();

// Returns free allocator memory to the system (malloc_trim) and gives the number of
// bytes the allocator reports as released (drop of its system-held bytes, mallinfo2).
std::uint64_t relieve_allocator();

// The bytes in the allocator's free chunks, over every arena (mallinfo2's fordblks). A
// trim hands their whole pages back without making them less: the figure falls only
// when new allocations take free chunks again.
std::uint64_t allocator_free_bytes();

}  // namespace tavo::platform

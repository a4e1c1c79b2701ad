/*
 * Reads memory figures from the process's cgroup, from its smaps_rollup and from the C allocator's
 * counters. The cgroup and smaps readers return none when a figure they need cannot be read, so
 * callers can tell that from zero. The group path comes from /proc/self/cgroup and is then joined
 * to the mount root to find the counter files. Parsing is kept apart from the fixed paths, so it
 * also works on text the caller supplies.
 */
#include "platform/memory/footprint.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <algorithm>
#include <string>

namespace tavo::platform {

namespace {

// Finds "<key>:" at the start of a line and returns its value in bytes (the file gives kB).
std::optional<std::uint64_t> field_kb(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // The colon must follow the key directly, so Swap does not match the SwapPss line.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            std::string_view rest = line.substr(key.size() + 1);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
            // Parsing stops at the first non-digit, which leaves the unit aside: a value of 2048
            // kB gives 2097152.
            if (ec != std::errc{} || p == rest.data()) return std::nullopt;
            if (v > UINT64_MAX / 1024) return UINT64_MAX;
            return v * 1024;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    std::string text;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after the append, so up to 69632 bytes (65536 plus one buffer) can come back;
        // longer files are cut short, not refused.
        if (text.size() > 65536) break;
    }
    ::close(fd);
    return text;
}

// A byte count as the cgroup files write it; "max" and v1's "unlimited" page
// counter read as none.
std::optional<std::uint64_t> read_bytes(const std::string& path) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    std::string_view v = *text;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be one number, so an empty file or 12 34 gives none.
    if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
    if (n >= (std::uint64_t{1} << 62)) return std::nullopt;
    return n;
}

// The path is appended to the mount root, so it must be absolute and must not climb; a name that
// only begins with two dots, as in /a/..b, is refused too.
bool safe_group_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    return path.find("/..") == std::string_view::npos;
}

}  // namespace

std::optional<CgroupMemory> read_cgroup_memory(std::string_view proc_cgroup, const std::string& root) {
    std::optional<std::string> v2_path, v1_path;
    std::size_t pos = 0;
    while (pos < proc_cgroup.size()) {
        std::size_t end = proc_cgroup.find('\n', pos);
        if (end == std::string_view::npos) end = proc_cgroup.size();
        std::string_view line = proc_cgroup.substr(pos, end - pos);
        pos = end + 1;
        // "<id>:<controllers>:<path>"
        auto c1 = line.find(':');
        auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string_view path = line.substr(c2 + 1);
        if (!safe_group_path(path)) continue;
        if (id == "0" && controllers.empty()) {
            v2_path = std::string(path);
            continue;
        }
        std::size_t cpos = 0;
        // Compares whole names: cpu,memory is tested as cpu at 0 and memory at 4, then 11 passes
        // the length 10 and ends the loop.
        while (cpos <= controllers.size()) {
            std::size_t cend = controllers.find(',', cpos);
            if (cend == std::string_view::npos) cend = controllers.size();
            if (controllers.substr(cpos, cend - cpos) == "memory") v1_path = std::string(path);
            cpos = cend + 1;
        }
    }
    // Both hierarchies can be listed at once. A v1 line naming the memory controller wins, and a
    // failed read there does not fall back to v2.
    if (v1_path) {
        std::string dir = root + "/memory" + (*v1_path == "/" ? "" : *v1_path);
        auto limit = read_bytes(dir + "/memory.limit_in_bytes");
        auto current = read_bytes(dir + "/memory.usage_in_bytes");
        if (limit && current) return CgroupMemory{*limit, *current};
        return std::nullopt;
    }
    if (!v2_path) return std::nullopt;
    std::string group = *v2_path == "/" ? "" : *v2_path;
    auto current = read_bytes(root + group + "/memory.current");
    if (!current) return std::nullopt;
    std::optional<std::uint64_t> limit;
    // Ancestors' limits bind a group too, so the smallest on the way up wins: 512 MiB on /a/b and
    // 256 MiB on /a give 256 MiB. The leading slash guarantees rfind a match, and the path shrinks
    // to empty, which ends the walk before the root itself.
    for (std::string at = group; !at.empty(); at.erase(at.rfind('/'))) {
        if (auto l = read_bytes(root + at + "/memory.max")) limit = limit ? std::min(*limit, *l) : *l;
    }
    if (!limit) return std::nullopt;
    return CgroupMemory{*limit, *current};
}

std::optional<CgroupMemory> read_cgroup_memory() {
    auto text = read_small_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    return read_cgroup_memory(*text, "/sys/fs/cgroup");
}

std::optional<ProcessReading> parse_smaps_rollup(std::string_view text) {
    auto rss = field_kb(text, "Rss");
    // Only Rss is required; Anonymous and Swap count as zero when absent.
    if (!rss) return std::nullopt;
    ProcessReading r;
    r.footprint = *rss;
    r.internal = field_kb(text, "Anonymous").value_or(0);
    r.compressed = field_kb(text, "Swap").value_or(0);
    return r;
}

std::optional<ProcessReading> read_process_footprint() {
    auto text = read_small_file("/proc/self/smaps_rollup");
    if (!text) return std::nullopt;
    return parse_smaps_rollup(*text);
}

std::uint64_t relieve_allocator() {
    struct mallinfo2 before = ::mallinfo2();
    ::malloc_trim(0);
    struct mallinfo2 after = ::mallinfo2();
    auto held = [](const struct mallinfo2& m) -> std::uint64_t { return m.arena + m.hblkhd; };
    // Other threads may allocate between the two snapshots, so growth counts as zero instead of
    // wrapping the unsigned difference.
    std::uint64_t released = held(before) > held(after) ? held(before) - held(after) : 0;
    // Free pages inside the heap that the trim handed back show up as a drop of the
    // free-chunk bytes that are still resident; count them too.
    if (before.fordblks > after.fordblks) released += before.fordblks - after.fordblks;
    return released;
}

std::uint64_t allocator_free_bytes() {
    return ::mallinfo2().fordblks;
}

}  // namespace tavo::platform

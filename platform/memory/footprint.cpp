#include "platform/memory/footprint.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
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
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            std::string_view rest = line.substr(key.size() + 1);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
            if (ec != std::errc{} || p == rest.data()) return std::nullopt;
            if (v > UINT64_MAX / 1024) return UINT64_MAX;
            return v * 1024;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessReading> parse_smaps_rollup(std::string_view text) {
    auto rss = field_kb(text, "Rss");
    if (!rss) return std::nullopt;
    ProcessReading r;
    r.footprint = *rss;
    r.internal = field_kb(text, "Anonymous").value_or(0);
    r.compressed = field_kb(text, "Swap").value_or(0);
    return r;
}

std::optional<ProcessReading> read_process_footprint() {
    int fd = ::open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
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
        if (text.size() > 65536) break;
    }
    ::close(fd);
    return parse_smaps_rollup(text);
}

std::uint64_t relieve_allocator() {
    struct mallinfo2 before = ::mallinfo2();
    ::malloc_trim(0);
    struct mallinfo2 after = ::mallinfo2();
    auto held = [](const struct mallinfo2& m) -> std::uint64_t { return m.arena + m.hblkhd; };
    std::uint64_t released = held(before) > held(after) ? held(before) - held(after) : 0;
    // Free pages inside the heap that the trim handed back show up as a drop of the
    // free-chunk bytes that are still resident; count them too.
    if (before.fordblks > after.fordblks) released += before.fordblks - after.fordblks;
    return released;
}

}  // namespace tavo::platform

// Log calls of the routing code. The engine installs one sink; lines are
// dropped until it does, and lines above the maximum level are never formed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvel::rules {

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;

void set_log_sink(LogSink sink);
void set_max_log_level(LogLevel level);
// The sink's own test of whether a line of a level would be written anywhere;
// log_enabled() asks it, so lines nobody reads are never formed.
void set_log_filter(bool (*enabled)(LogLevel));
bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view target, std::string_view text);

namespace log_target {
inline constexpr std::string_view kCache = "corvel_rules::cache";
inline constexpr std::string_view kCatalog = "corvel_rules::catalog";
inline constexpr std::string_view kRouting = "corvel_core::network::routing";
inline constexpr std::string_view kNodeSelect = "corvel_core::node_select";
inline constexpr std::string_view kMesh = "corvel_core::mesh::dataplane";
}  // namespace log_target

}  // namespace corvel::rules

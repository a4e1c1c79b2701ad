// Log calls of the routing code, through the one logging facade (lib/log);
// lines above what the backend writes are never formed.
#pragma once

#include <string_view>

#include "lib/log/log.hpp"

namespace corvel::rules {

using LogLevel = tavo::log::Level;
inline bool log_enabled(LogLevel level) {
  return tavo::log::enabled(level);
}
inline void log(LogLevel level, std::string_view target, std::string_view text) {
  tavo::log::write(level, target, text);
}

namespace log_target {
inline constexpr std::string_view kCache = "corvel_rules::cache";
inline constexpr std::string_view kCatalog = "corvel_rules::catalog";
inline constexpr std::string_view kRouting = "corvel_core::network::routing";
inline constexpr std::string_view kNodeSelect = "corvel_core::node_select";
inline constexpr std::string_view kMesh = "corvel_core::mesh::dataplane";
}  // namespace log_target

}  // namespace corvel::rules

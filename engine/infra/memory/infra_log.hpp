// Log calls of the engine's infrastructure components, through the one
// logging facade (lib/log). Inside a console command's task they reach the
// command's capture sink with every other record of that task.
#pragma once

#include <string_view>

#include "lib/log/log.hpp"

namespace corvel::infra {

using LogLevel = tavo::log::Level;

inline void log(LogLevel level, std::string_view target, std::string_view message) {
  tavo::log::write(level, target, message);
}

}  // namespace corvel::infra

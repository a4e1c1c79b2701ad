// The engine's console command language, shared by corvel_command and the loopback
// console. Commands run to completion on the calling thread; callers run them outside
// the engine runtime's worker threads (engine work is reached through ConsoleEngine).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/infra/console/engine.hpp"
#include "engine/infra/console/tokens.hpp"

namespace corvel::infra::console {

void dispatch_command(ConsoleEngine& engine, const std::string& word, TokenReader& args, CommandOutput& out);

// Splits a line and dispatches it; false (and nothing run) when it holds no token.
bool run_command_line(ConsoleEngine& engine, std::string_view text, CommandOutput& out);
inline bool run_console_line(ConsoleEngine& engine, std::string_view text, CommandOutput& out) {
  return run_command_line(engine, text, out);
}

// Handlers the dispatcher calls (also callable on their own).
void rule_command(ConsoleEngine& engine, CommandOutput& out);
std::string debug_dns_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args);
std::string debug_exclusive_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args);
std::string mesh_punch_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args);
void trace_command(ConsoleEngine& engine, TokenReader& args);
void run_override(ConsoleEngine& engine, TokenReader& args);
// "listen": starts the loopback console over a weak reference to the engine.
// "listen": the loopback console on its own thread, stopped with the engine.
void start_console(ConsoleEngine& engine);

// Multi-line structured forms used by "rule".
std::string auto_nodes_structured(const AutoNodesView& a);
std::string serial_structured(const std::vector<std::pair<std::string, SocketAddr>>& serial);

}  // namespace corvel::infra::console

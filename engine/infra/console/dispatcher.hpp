// The engine's console command language, shared by corvel_command and the loopback
// console. A command runs as one task on the engine runtime: where it waits for engine
// work (a rebuild, a control request, a trace flow or lookup) it awaits it, so no worker
// of the runtime is held while it waits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/infra/console/engine.hpp"
#include "engine/infra/console/tokens.hpp"

namespace corvel::infra::console {

asio::awaitable<void> dispatch_command(ConsoleEngine& engine, std::string word, TokenReader& args,
                                       CommandOutput& out);

// Splits a line and dispatches it; false (and nothing run) when it holds no token.
asio::awaitable<bool> run_command_line(ConsoleEngine& engine, std::string text, CommandOutput& out);
// The same from a thread outside the engine runtime (a loopback console connection):
// the command's task runs to its end on the engine runtime while this thread waits.
bool run_console_line(ConsoleEngine& engine, std::string_view text, CommandOutput& out);

// Handlers the dispatcher calls (also callable on their own).
void rule_command(ConsoleEngine& engine, CommandOutput& out);
std::string debug_dns_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args);
std::string debug_exclusive_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args);
std::string mesh_punch_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args);
asio::awaitable<void> trace_command(ConsoleEngine& engine, TokenReader& args);
asio::awaitable<void> run_override(ConsoleEngine& engine, TokenReader& args);
// "listen": the loopback console on its own thread over a weak reference to the
// engine, stopped with the engine.
void start_console(ConsoleEngine& engine);

// Multi-line structured forms used by "rule".
std::string auto_nodes_structured(const AutoNodesView& a);
std::string serial_structured(const std::vector<std::pair<std::string, SocketAddr>>& serial);

}  // namespace corvel::infra::console

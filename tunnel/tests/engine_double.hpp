// A scripted stand-in of the engine's C interface for the provider's tests: every corvel_*
// call is recorded by name, answers the scripted status, and keeps the callbacks given to
// corvel_new so tests can play engine traffic and notifications.
//
// What the provider hands the engine (the API route and data folder of corvel_new, the
// capture URL, the SOCKS5 port) is kept for the tests in the same process and, for tests that
// drive a daemon over its socket, appended to "engine-double.txt" in the data folder, one line
// per call: "corvel_new <route as hex>", "corvel_capture <url>", "corvel_fproxy_start <port>".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/lifecycle/corvel.h"

namespace engine_double {

using Bytes = std::vector<std::uint8_t>;

void reset();
// Status answered by the named function (0 when unset) and its last-error text.
void set_status(const std::string& function, int status, const std::string& last_error = "");
// Calls so far, in order ("corvel_new", "corvel_update_rules", ...).
std::vector<std::string> calls();
std::size_t count(const std::string& function);
// Packets handed in with corvel_input / corvel_input_batch, and the size hints seen.
std::vector<Bytes> inputs();
std::vector<std::size_t> batch_hints();
Bytes last_rules();
std::vector<std::uint8_t> last_address();  // IPv4 of the last corvel_set_address
std::string last_network_context();
std::string last_headers();
Bytes last_api_route();
std::string last_data_dir();
// The text of the last corvel_capture (empty for an empty text), or "<null>" for no text.
std::string last_capture_url();
std::uint16_t last_socks5_port();
// The three bytes corvel_fproxy_status writes on success ({1, 1, 0} unless set).
void set_fproxy_status(std::uint8_t running, std::uint8_t ipv4, std::uint8_t ipv6);
// Runs `fn` inside the next call of `function` (before it returns), e.g. to block it.
void on_call(const std::string& function, std::function<void()> fn);
// Plays packets through the receive callback of the live handle.
void emit_receive(const std::vector<Bytes>& packets);
void emit_notify(const std::string& text);
bool alive();
// Output texts the next corvel_command calls hand back during the call, and the command.
void set_command_output(std::vector<std::string> lines);
std::string last_command();
void set_route_next_switched(std::uint8_t switched);
void set_auto_selected(Bytes bytes);
// The payload of the last corvel_optimize / corvel_direct_addrs, and optimize's flag.
Bytes last_payload(const std::string& function);
std::uint8_t last_optimize_flag();

}  // namespace engine_double

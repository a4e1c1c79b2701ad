/*
 * Turns one line of console text into engine calls and reply lines. The blocking entry wraps the
 * line in a task and hands it to the engine; the task takes the first word, picks a handler by
 * exact, case-sensitive match, and the handler reads its arguments from the same token reader.
 * Handlers that return text leave the writing to their caller, while the others write to the
 * output themselves. Bad arguments to the handlers here come back as ERR lines, but an unknown
 * first word is only logged.
 */
#include "engine/infra/console/dispatcher.hpp"

#include <mutex>

#include "engine/infra/console/format.hpp"
#include "engine/infra/console/listings.hpp"
#include "engine/infra/console/loopback.hpp"
#include "engine/infra/console/mem_report.hpp"
#include "engine/infra/memory/infra_log.hpp"

namespace corvel::infra::console {

namespace {
constexpr const char* kCommands = "corvel_core::commands";

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Pads each line but the first, which the caller places after its own prefix. With level 1,
// "[\nx\n]" becomes "[", then "x" and "]" behind four spaces each. The loop condition includes pos
// == size so that text ending in a newline yields one last, padded empty line.
std::string indent(const std::string& text, int level) {
  std::string pad(static_cast<std::size_t>(4 * level), ' ');
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (pos != 0) out += "\n";
    out += (pos == 0 ? "" : pad) + line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// A list in the multi-line form; each element already formatted (may span lines).
std::string structured_list(const std::vector<std::string>& elems) {
  if (elems.empty()) return "[]";
  std::string out = "[\n";
  for (auto& e : elems) out += "    " + indent(e, 1) + ",\n";
  return out + "]";
}

// Puts each half on its own line with a trailing comma. Going through indent shifts a half that is
// itself a multi-line list as a block, so nesting adds four spaces per level.
std::string structured_pair(const std::string& a, const std::string& b) {
  return "(\n    " + indent(a, 1) + ",\n    " + indent(b, 1) + ",\n)";
}

std::vector<std::string> quoted_all(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(quote_text(i));
  return out;
}

// The coroutine keeps references to the engine, the reader and the output, so the caller must keep
// them alive until it completes; dispatch_command does so by awaiting it.
asio::awaitable<void> debug_command(ConsoleEngine& engine, TokenReader& args, CommandOutput& out) {
  auto kind = args.next();
  if (!kind) {
    out.write_line("ERR: kind is not set");
    co_return;
  }
  if (*kind == "dns") {
    auto sub = args.next().value_or("");
    out.write_line(debug_dns_command(engine, sub, args));
  } else if (*kind == "yamux") {
    auto value = args.next();
    if (!value) {
      out.write_line("ERR: yamux <off|auto|force>");
      co_return;
    }
    std::uint8_t mode;
    if (*value == "off")
      mode = 0;
    else if (*value == "auto")
      mode = 1;
    else if (*value == "force")
      mode = 2;
    else {
      out.write_line("ERR: yamux value must be off|auto|force");
      co_return;
    }
    // Reached only with a recognised word: off is 0, auto is 1, force is 2.
    engine.set_yamux_mode(mode);
    out.write_line("DONE yamux=" + *value + " (仅对此后新建的连接生效)");
  } else if (*kind == "optimize") {
    // Takes two words, the node and then true or false. Both are checked before the engine is
    // called, so a bad line changes nothing.
    auto across = args.next();
    if (!across) {
      out.write_line("ERR: across not set");
      co_return;
    }
    auto auto_word = args.next();
    if (!auto_word) {
      out.write_line("ERR: optimize not set");
      co_return;
    }
    bool auto_flag;
    if (*auto_word == "true")
      auto_flag = true;
    else if (*auto_word == "false")
      auto_flag = false;
    else {
      out.write_line("ERR: parse optimize error");
      co_return;
    }
    std::optional<std::string> node;
    // "none" in any letter case leaves the node unset. Other text is passed on exactly as typed.
    if (!ascii_iequals(*across, "none")) node = *across;
    engine.optimize_across(node, auto_flag);
    // Awaited before the reply, so DONE is written only after the rebuild call has completed.
    co_await engine.partial_rebuild();
    out.write_line("DONE");
  } else if (*kind == "exclusive") {
    auto sub = args.next().value_or("");
    out.write_line(debug_exclusive_command(engine, sub, args));
  } else if (*kind == "route_next") {
    bool moved = engine.route_next();
    // The rebuild runs even when route_next returned false; the reply shows that result, not the
    // outcome of the rebuild.
    co_await engine.partial_rebuild();
    out.write_line(std::string("DONE: ") + (moved ? "true" : "false"));
  } else {
    out.write_line("ERR: unknown kind");
  }
}

void mem_command(ConsoleEngine& engine, TokenReader& args, CommandOutput& out) {
  auto sub = args.next();
  if (!sub) {
    mem_report(engine, out);
  } else if (*sub == "trim") {
    format_mem_trim(out);
  } else if (*sub == "admit") {
    mem_admit_command(engine, args, out);
  } else if (*sub == "trace") {
    mem_trace_command(engine, args, out);
  } else if (*sub == "governor") {
    mem_governor_command(args, out);
  } else {
    out.write_line("ERR: unknown mem subcommand: " + *sub);
    out.write_line("usage: mem | mem trim | mem admit on|off | mem trace on|off|drain | mem governor on|off");
  }
}

void mesh_command(ConsoleEngine& engine, TokenReader& args, CommandOutput& out) {
  // The status is checked before the subcommand is read, so while the mesh is not running no
  // override or candidate can be set from here.
  auto status = engine.mesh_status();
  if (!status) {
    out.write_line("mesh: not running (开关未开启或尚未就绪)");
    return;
  }
  auto sub = args.next();
  if (sub) {
    out.write_line(mesh_punch_command(engine, *sub, args));
  } else {
    format_mesh_status(*status, out);
  }
}

}  // namespace

// Builds the text from the inside out: names are quoted, gathered into lists or pairs, and
// indented once for each enclosing level. An empty list stays on one line, as in "local: [],".
std::string auto_nodes_structured(const AutoNodesView& a) {
  std::vector<std::string> services;
  for (auto& [name, nodes] : a.service)
    services.push_back(structured_pair(quote_text(name), structured_list(quoted_all(nodes))));
  return "AutoNodes {\n    local: " + indent(structured_list(quoted_all(a.local)), 1) +
         ",\n    across: " + indent(structured_list(quoted_all(a.across)), 1) +
         ",\n    service: " + indent(structured_list(services), 1) + ",\n}";
}

std::string serial_structured(const std::vector<std::pair<std::string, SocketAddr>>& serial) {
  std::vector<std::string> elems;
  for (auto& [name, addr] : serial) elems.push_back(structured_pair(quote_text(name), socket_text(addr)));
  return structured_list(elems);
}

void rule_command(ConsoleEngine& engine, CommandOutput& out) {
  // The rules are loaded once and all lines are printed from that result, so the reply does not
  // mix two loads.
  auto cfg = engine.load_applied_rules();
  if (!cfg) {
    out.write_line("rules not applied yet");
    return;
  }
  out.write_line("local: " + text_list(cfg->local()));
  out.write_line("across: " + text_list(cfg->across()));
  out.write_line("direct_mode: " + cfg->direct_mode());
  for (auto& [name, nodes] : cfg->service()) out.write_line("service: " + name + " -> " + text_list(nodes));
  out.write_line("yamux instances: " + socket_list(cfg->yamux_instances()));
  out.write_line("pdns: " + cfg->pdns());
  out.write_line("auto: " + auto_nodes_structured(cfg->auto_nodes()));
  out.write_line("serial: " + serial_structured(cfg->serial()));
}

std::string debug_dns_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args) {
  static const char* modes[] = {"off", "auto", "on"};
  if (sub == "status") {
    std::uint8_t m = engine.dns_zero_rtt_mode();
    // The array index is the mode number: off 0, auto 1, on 2. A number of 3 or more prints as
    // "auto" rather than reading past the array.
    return std::string("dns 0rtt=") + (m < 3 ? modes[m] : "auto") +
           " https=" + (engine.dns_https_cut() ? "cut" : "pass");
  }
  if (sub == "0rtt") {
    auto word = args.next();
    // A missing word fails the test in each round and ends at the usage text, just as an unknown
    // word does.
    for (std::uint8_t i = 0; i < 3; ++i)
      if (word && *word == modes[i]) {
        engine.set_dns_zero_rtt_mode(i);
        return std::string("DONE: dns 0rtt=") + modes[i] + "（仅对此后的查询生效，不持久化）";
      }
    return "ERR: usage: debug dns 0rtt auto|on|off";
  }
  if (sub == "https") {
    auto word = args.next();
    if (word && *word == "cut") {
      engine.set_dns_https_cut(true);
      return "DONE: dns https=cut（直接返回空答案，仅对此后的查询生效）";
    }
    if (word && *word == "pass") {
      engine.set_dns_https_cut(false);
      return "DONE: dns https=pass（透传并改写 hint，仅对此后的查询生效）";
    }
    return "ERR: usage: debug dns https pass|cut";
  }
  return "ERR: usage: debug dns [0rtt auto|on|off | https pass|cut | status]";
}

std::string debug_exclusive_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args) {
  auto joined = [](const std::vector<std::string>& rules) {
    std::string s;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i) s += " ";
      s += rules[i];
    }
    return s;
  };
  if (sub == "list") {
    auto rules = engine.list_exclusive_rules();
    return "exclusive rules (" + std::to_string(rules.size()) + "): " + joined(rules);
  }
  if (sub == "set") {
    // Words are joined with commas, so rules may be separated by spaces as well: "a b:prefix"
    // reaches the engine as "a,b:prefix". Words that already contain commas pass unchanged.
    auto words = args.rest();
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) text += ",";
      text += words[i];
    }
    if (text.empty()) return "ERR: usage: debug exclusive set <kw>[:contains|:prefix],...";
    auto [count, error] = engine.set_exclusive_rules(text);
    // Tests whether a count is present, not its value; the error text is used only when there is
    // none.
    if (!count) return "ERR: " + error;
    return "DONE: exclusive rules (" + std::to_string(*count) +
           "): " + joined(engine.list_exclusive_rules()) + "（仅对此后新开的流生效，不持久化）";
  }
  if (sub == "reset") {
    engine.reset_exclusive_rules();
    auto rules = engine.list_exclusive_rules();
    return "DONE: 已恢复默认表 (" + std::to_string(rules.size()) + "): " + joined(rules);
  }
  return "ERR: usage: debug exclusive [list | set <kw>[:contains|:prefix],... | reset]";
}

std::string mesh_punch_command(ConsoleEngine& engine, const std::string& sub, TokenReader& args) {
  if (sub == "punch-server") {
    std::vector<SocketAddr> servers;
    // Every address is parsed before the engine is touched, so one bad address leaves the current
    // override as it was. With no addresses the engine receives an empty list, which the reply
    // reports as a return to the servers it is sent.
    while (auto word = args.next()) {
      auto addr = parse_socket_addr(*word);
      if (!addr) return "ERR: bad address " + *word + " (want ip:port)";
      servers.push_back(*addr);
    }
    // Both values must be taken before the move below, after which the contents of the vector can
    // no longer be relied on.
    bool empty = servers.empty();
    std::string list = socket_list(servers);
    engine.set_punch_server_override(std::move(servers));
    if (empty) return "DONE: 恢复使用服务端下发的反射服务器";
    return "DONE: 反射服务器覆盖为 " + list + "（下一轮打洞生效）";
  }
  if (sub == "srflx") {
    auto word = args.next();
    if (!word) return "ERR: usage: mesh srflx <ip:port> | mesh srflx clear";
    if (*word == "clear") {
      engine.clear_injected_srflx();
      return "DONE: 已清空手工注入的 srflx 候选";
    }
    // Only the exact word "clear" is special; anything else must parse as an address, and a
    // failure returns before the engine is called.
    auto addr = parse_socket_addr(*word);
    if (!addr) return "ERR: bad address " + *word + " (want ip:port)";
    engine.set_injected_srflx(*addr);
    return "DONE: 已注入 srflx 候选 " + socket_text(*addr) + "（跳过反射探测，下一轮打洞生效）";
  }
  return "ERR: usage: mesh [punch-server <ip:port>... | srflx <ip:port>|clear]";
}

// Expects the reader to stand just after the command word. The branches for trace, listen and
// override are not given the output, so they add no reply line here. The unknown-word branch
// writes to the log only, which leaves the caller's output empty.
asio::awaitable<void> dispatch_command(ConsoleEngine& engine, std::string word, TokenReader& args,
                                       CommandOutput& out) {
  if (word == "mem") {
    mem_command(engine, args, out);
  } else if (word == "rule") {
    rule_command(engine, out);
  } else if (word == "conn" || word == "connection") {
    list_connections(args, out);
  } else if (word == "slow") {
    list_slow_connections(out);
  } else if (word == "mesh") {
    mesh_command(engine, args, out);
  } else if (word == "trace") {
    co_await trace_command(engine, args);
  } else if (word == "proxy") {
    list_proxy_connections(args, out);
  } else if (word == "debug") {
    co_await debug_command(engine, args, out);
  } else if (word == "listen") {
    start_console(engine);
  } else if (word == "traffic") {
    auto [tx, rx] = engine.traffic_bytes();
    out.write_line("session tx=" + std::to_string(tx) + " rx=" + std::to_string(rx));
  } else if (word == "override") {
    co_await run_override(engine, args);
  } else {
    log(LogLevel::Error, kCommands, "unsupported command");
  }
}

// The text is taken by value, so it lives in the coroutine frame as long as the reader built on
// it. The result is false only when the line holds no word; an unsupported command still gives
// true.
asio::awaitable<bool> run_command_line(ConsoleEngine& engine, std::string text, CommandOutput& out) {
  TokenReader reader(text);
  auto word = reader.next();
  if (!word) co_return false;
  co_await dispatch_command(engine, std::move(*word), reader, out);
  co_return true;
}

namespace {
// Passes the result out through a reference, because the awaitable itself carries no value. The
// referenced bool must outlive the task.
asio::awaitable<void> run_line_into(ConsoleEngine& engine, std::string text, CommandOutput& out, bool& ran) {
  ran = co_await run_command_line(engine, std::move(text), out);
}
}  // namespace

bool run_console_line(ConsoleEngine& engine, std::string_view text, CommandOutput& out) {
  bool ran = false;
  // The task refers to the local flag and the caller's output, so this relies on run_to_end
  // returning only once the task is over. The view is copied into a string that the task owns.
  engine.run_to_end(run_line_into(engine, std::string(text), out, ran));
  return ran;
}

}  // namespace corvel::infra::console

// tavo-tunnelctl: drives the tunnel daemon over its control socket.
//
//   tavo-tunnelctl [--socket PATH] start --ip A.B.C.D [--authz-file F] [--dmg-defaults F]
//   tavo-tunnelctl [--socket PATH] stop [--reason N]
//   tavo-tunnelctl [--socket PATH] message TEXT [--payload-file F] [--no-reply]
//   tavo-tunnelctl [--socket PATH] status | sleep | wake | subscribe
//   tavo-tunnelctl [--socket PATH] lock [on|off]
//
// The credential is read from a file or standard input, never from the command line or
// the environment. --dmg-defaults names a MessagePack map file for "dmg_defaults".
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/control/client.hpp"

using tavo::platform::Bytes;
using tavo::platform::Dict;
using tavo::platform::Value;

namespace {

// An empty file gives empty bytes; nullopt is kept for one that cannot be opened, so callers can
// tell them apart.
std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void print_value(const Value& v, int indent = 0);

// Nested maps go on lines of their own, two columns further in; other values follow their key on
// its line.
void print_dict(const Dict& d, int indent) {
  for (const auto& [k, v] : d) {
    std::printf("%*s%s: ", indent, "", k.c_str());
    if (v.as_dict()) {
      std::printf("\n");
      print_dict(*v.as_dict(), indent + 2);
    } else {
      print_value(v, indent);
      std::printf("\n");
    }
  }
}

// Bytes show as their size only. Maps do not get here from print_dict(), and types without a
// branch print as dots.
void print_value(const Value& v, int) {
  if (v.is_nil()) std::printf("nil");
  else if (auto* b = v.as_bool()) std::printf("%s", *b ? "true" : "false");
  else if (auto* i = v.as_int()) std::printf("%lld", static_cast<long long>(*i));
  else if (auto* t = v.as_text()) std::printf("%s", t->c_str());
  else if (auto* by = v.as_bytes()) std::printf("<%zu bytes>", by->size());
  else std::printf("...");
}

// Status 2 marks a wrong command line, apart from the 1 that main() returns for a failed request.
int usage() {
  std::fprintf(stderr,
               "usage: tavo-tunnelctl [--socket PATH] start --ip A.B.C.D [--authz-file F|-] [--dmg-defaults F]\n"
               "       tavo-tunnelctl [--socket PATH] stop [--reason N]\n"
               "       tavo-tunnelctl [--socket PATH] message TEXT [--payload-file F] [--no-reply]\n"
               "       tavo-tunnelctl [--socket PATH] status|sleep|wake|subscribe\n"
               "       tavo-tunnelctl [--socket PATH] lock [on|off]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket = tavo::platform::control::kDefaultSocketPath;
  // --socket counts only as the first argument. With it and its path removed, args[0] is the
  // command for all code below.
  if (args.size() >= 2 && args[0] == "--socket") {
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  std::string cmd = args[0];
  // Starts behind the command and stops one before the end, so a name without a value after it
  // counts as absent. The first match wins.
  auto opt = [&](const std::string& name) -> std::optional<std::string> {
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return std::nullopt;
  };
  auto flag = [&](const std::string& name) {
    for (std::size_t i = 1; i < args.size(); ++i)
      if (args[i] == name) return true;
    return false;
  };

  tavo::platform::control::Client client;
  std::string error;
  // Connects before looking at the command, so even an unknown one ends here with 1 when the
  // connection fails.
  if (!client.connect(socket, &error)) {
    std::fprintf(stderr, "tavo-tunnelctl: %s\n", error.c_str());
    return 1;
  }
  if (cmd == "start") {
    Dict options;
    if (auto ip = opt("--ip")) options["ip"] = Value(*ip);
    std::string authz_path = opt("--authz-file").value_or("");
    if (!authz_path.empty()) {
      // A single dash reads standard input to its end, so the start goes out only once the writer
      // has closed it.
      std::optional<Bytes> authz = authz_path == "-" ? Bytes(std::istreambuf_iterator<char>(std::cin), {})
                                                     : read_file(authz_path);
      if (!authz) {
        std::fprintf(stderr, "tavo-tunnelctl: cannot read %s\n", authz_path.c_str());
        return 1;
      }
      options["authz"] = Value(*authz);
    }
    // Without the option the key is not sent at all; a value other than 1 or on sends false.
    if (auto dc = opt("--data-collection")) options["data_collection"] = Value(*dc == "1" || *dc == "on");
    std::optional<Dict> config;
    if (auto f = opt("--dmg-defaults")) {
      auto bytes = read_file(*f);
      // A file that cannot be read and one that does not decode end in the same message, before
      // the start is sent.
      auto v = bytes ? tavo::platform::control::decode_value(*bytes) : std::nullopt;
      if (!v || !v->as_dict()) {
        std::fprintf(stderr, "tavo-tunnelctl: %s is not a MessagePack map\n", f->c_str());
        return 1;
      }
      config = Dict{{"dmg_defaults", *v}};
    } else {
      // Without the option an empty map is passed, not an empty optional.
      config = Dict{};
    }
    auto err = client.start(options, config);
    if (err) {
      std::printf("start failed:\n");
      print_dict(*err, 2);
      return 1;
    }
    std::printf("started\n");
    return 0;
  }
  if (cmd == "stop") {
    long reason = std::stol(opt("--reason").value_or("1"));
    if (!client.stop(reason)) return 1;
    std::printf("stopped\n");
    return 0;
  }
  if (cmd == "message") {
    if (args.size() < 2) return usage();
    // The text must come right after the command. The file's bytes are appended with no separator:
    // the text ab and a file holding 12 send ab12.
    Bytes data(args[1].begin(), args[1].end());
    if (auto f = opt("--payload-file")) {
      auto p = read_file(*f);
      if (!p) return 1;
      data.insert(data.end(), p->begin(), p->end());
    }
    auto reply = client.message(data, !flag("--no-reply"));
    if (!reply.answered) {
      std::fprintf(stderr, "tavo-tunnelctl: no answer\n");
      return 1;
    }
    if (reply.error) {
      std::fprintf(stderr, "tavo-tunnelctl: %s\n", reply.error->c_str());
      return 1;
    }
    if (!reply.has_data) {
      std::printf("(no data)\n");
    } else {
      // Written by length, since the data may hold zero bytes that would cut a %s short.
      std::fwrite(reply.data.data(), 1, reply.data.size(), stdout);
      std::printf("\n");
    }
    return 0;
  }
  if (cmd == "status" || cmd == "sleep" || cmd == "wake") {
    auto reply = client.call(cmd, {});
    if (!reply) return 1;
    reply->erase("id");
    print_dict(*reply, 0);
    return 0;
  }
  if (cmd == "lock") {
    // The network lock: switched with on or off, read without either.
    Dict request;
    if (args.size() >= 2) {
      if (args[1] != "on" && args[1] != "off") return usage();
      request["on"] = Value(args[1] == "on");
    }
    auto reply = client.call("network_lock", request);
    if (!reply) return 1;
    if (auto e = tavo::platform::control::text_field(*reply, "error")) {
      std::fprintf(stderr, "tavo-tunnelctl: %s\n", e->c_str());
      return 1;
    }
    // A missing or non-boolean field prints as off.
    const auto* on = tavo::platform::control::field(*reply, "on");
    std::printf("network lock %s\n", on && on->as_bool() && *on->as_bool() ? "on" : "off");
    return 0;
  }
  if (cmd == "subscribe") {
    // Set before the subscribe call, so an event that follows it at once finds its handler.
    client.on_event([](const Dict& e) {
      if (auto n = tavo::platform::control::text_field(e, "name")) {
        std::printf("%s\n", n->c_str());
        // Into a pipe stdout is fully buffered, and this loop has no normal exit that would flush
        // it.
        std::fflush(stdout);
      }
    });
    if (!client.call("subscribe", {})) return 1;
    // pause() returns after a handled signal, hence the loop; it keeps client in scope until a
    // signal ends the process.
    for (;;) ::pause();
  }
  return usage();
}

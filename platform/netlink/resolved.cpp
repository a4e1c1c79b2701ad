#include "platform/netlink/resolved.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <asio.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "lib/dbus/bus_connection.hpp"

namespace tavo::platform {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kBus = "org.freedesktop.DBus";

// A connection of its own to the bus for a few calls made one after the other, each
// waiting for its answer up to its timeout.
class BlockingBus {
 public:
  BlockingBus() = default;
  BlockingBus(const BlockingBus&) = delete;
  BlockingBus& operator=(const BlockingBus&) = delete;
  ~BlockingBus() {
    if (bus_) bus_->close();
    bus_.reset();
    // What the closed socket still had queued ends here, before the context goes.
    io_.restart();
    io_.poll();
  }

  // The system bus when `address` is empty. False with the reason when it cannot be reached.
  bool open(const std::string& address, std::string& error) {
    bus_ = dbus::BusConnection::create(io_);
    const bool ok = bus_->open(
        address.empty() ? dbus::system_bus_address() : address, [](dbus::Message&) {},
        [this](const std::string& why) { closed_ = why.empty() ? "the bus closed the connection" : why; }, error);
    if (!ok) bus_.reset();
    return ok;
  }

  // The answer (a return or an error), or the reason there is none.
  struct Answer {
    std::optional<dbus::Message> reply;
    std::string failure;
  };
  Answer call(dbus::Message m, std::chrono::milliseconds timeout) {
    Answer a;
    if (!bus_ || !bus_->is_open()) {
      a.failure = closed_.empty() ? "not connected" : closed_;
      return a;
    }
    bool done = false;
    if (bus_->call(std::move(m), [&](dbus::Message& r) {
          a.reply = std::move(r);
          done = true;
        }) == 0) {
      a.failure = "the call could not be sent";
      return a;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    io_.restart();
    while (!done && closed_.empty() && io_.run_one_until(deadline) > 0) {
    }
    if (!done) {
      a.failure = !closed_.empty() ? closed_ : "no answer within " + std::to_string(timeout.count()) + " ms";
      // A late answer must find nobody waiting: the connection ends with the first call
      // that got none.
      bus_->close();
      closed_ = a.failure;
    }
    return a;
  }

 private:
  asio::io_context io_;
  std::shared_ptr<dbus::BusConnection> bus_;
  std::string closed_;
};

// One call to resolved's manager; the error text, or nothing.
std::optional<std::string> call(BlockingBus& bus, const char* method, std::vector<dbus::Arg> args) {
  auto a = bus.call(dbus::method_call(kService, kPath, kManager, method, std::move(args)), std::chrono::seconds(5));
  if (!a.reply) return std::string(method) + ": " + a.failure;
  if (a.reply->type != dbus::MessageType::Error) return std::nullopt;
  std::string text = std::string(method) + ": " + a.reply->error_name;
  if (!a.reply->args.empty())
    if (auto* why = std::get_if<std::string>(&a.reply->args[0])) text += ": " + *why;
  return text;
}

}  // namespace

ResolvedLinkDns::ResolvedLinkDns(std::string bus_address, std::string uplinks_path)
    : bus_(std::move(bus_address)), uplinks_path_(std::move(uplinks_path)) {}

ResolvedLinkDns::~ResolvedLinkDns() = default;

bool ResolvedLinkDns::available(const std::string& bus_address) {
  BlockingBus bus;
  std::string error;
  if (!bus.open(bus_address, error)) return false;
  auto a = bus.call(dbus::method_call(kBus, "/org/freedesktop/DBus", kBus, "NameHasOwner", {std::string(kService)}),
                    std::chrono::seconds(2));
  if (!a.reply || a.reply->type != dbus::MessageType::MethodReturn || a.reply->args.size() != 1) return false;
  auto* owned = std::get_if<bool>(&a.reply->args[0]);
  return owned && *owned;
}

std::optional<std::string> ResolvedLinkDns::apply(const DNSSettings& dns, const std::string& ifname) {
  const int index = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (index <= 0) return "no interface " + ifname;
  dbus::Array servers{"(iay)", {}};
  for (const auto& s : dns.servers) {
    std::uint8_t bytes[16];
    std::int32_t family = 0;
    std::size_t len = 0;
    if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) family = AF_INET, len = 4;
    else if (::inet_pton(AF_INET6, s.c_str(), bytes) == 1) family = AF_INET6, len = 16;
    else continue;
    servers.items.push_back(dbus::Struct{{family, std::vector<std::uint8_t>(bytes, bytes + len)}});
  }
  dbus::Array domains{"(sb)", {}};
  for (const auto& d : dns.match_domains) {
    // The empty match domain is every name: resolved's routing-only root domain.
    domains.items.push_back(dbus::Struct{{d.empty() ? std::string(".") : d, true}});
  }
  BlockingBus bus;
  std::string error;
  if (!bus.open(bus_, error)) return "D-Bus: " + error;
  ifindex_ = index;
  auto failure = call(bus, "SetLinkDNS", {std::int32_t{index}, std::move(servers)});
  if (!failure) failure = call(bus, "SetLinkDomains", {std::int32_t{index}, std::move(domains)});
  if (!failure) failure = call(bus, "SetLinkDefaultRoute", {std::int32_t{index}, true});
  return failure;
}

void ResolvedLinkDns::restore() {
  if (ifindex_ <= 0) return;
  BlockingBus bus;
  std::string error;
  if (bus.open(bus_, error))
    (void)call(bus, "RevertLink", {std::int32_t{ifindex_}});  // the link may be gone already
  ifindex_ = 0;
}

std::vector<std::string> ResolvedLinkDns::physical_resolvers() {
  std::ifstream f(uplinks_path_);
  std::stringstream text;
  text << f.rdbuf();
  return parse_nameservers(text.str());
}

}  // namespace tavo::platform

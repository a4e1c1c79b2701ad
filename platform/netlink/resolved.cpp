#include "platform/netlink/resolved.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <net/if.h>

#include <fstream>
#include <sstream>

namespace tavo::platform {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

GDBusConnection* connect_bus(const std::string& address, std::string* error) {
  GError* err = nullptr;
  GDBusConnection* c = nullptr;
  if (address.empty()) {
    c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  } else {
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  if (!c && error) *error = err ? err->message : "no bus";
  if (err) g_error_free(err);
  return c;
}

// One call to resolved's manager; the error text, or nothing. Takes `params`.
std::optional<std::string> call(GDBusConnection* c, const char* method, GVariant* params) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, kService, kPath, kManager, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r) g_variant_unref(r);
  if (!err) return std::nullopt;
  std::string text = std::string(method) + ": " + err->message;
  g_error_free(err);
  return text;
}

}  // namespace

ResolvedLinkDns::ResolvedLinkDns(std::string bus_address, std::string uplinks_path)
    : bus_(std::move(bus_address)), uplinks_path_(std::move(uplinks_path)) {}

ResolvedLinkDns::~ResolvedLinkDns() = default;

bool ResolvedLinkDns::available(const std::string& bus_address) {
  GDBusConnection* c = connect_bus(bus_address, nullptr);
  if (!c) return false;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  if (err) g_error_free(err);
  g_object_unref(c);
  return owned;
}

std::optional<std::string> ResolvedLinkDns::apply(const DNSSettings& dns, const std::string& ifname) {
  const int index = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (index <= 0) return "no interface " + ifname;
  GVariantBuilder servers;
  g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
  for (const auto& s : dns.servers) {
    std::uint8_t bytes[16];
    int family = 0;
    std::size_t len = 0;
    if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) family = AF_INET, len = 4;
    else if (::inet_pton(AF_INET6, s.c_str(), bytes) == 1) family = AF_INET6, len = 16;
    else continue;
    GVariant* addr = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, len, 1);
    g_variant_builder_add(&servers, "(i@ay)", family, addr);
  }
  GVariantBuilder domains;
  g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
  for (const auto& d : dns.match_domains) {
    // The empty match domain is every name: resolved's routing-only root domain.
    g_variant_builder_add(&domains, "(sb)", d.empty() ? "." : d.c_str(), TRUE);
  }
  std::string error;
  GDBusConnection* c = connect_bus(bus_, &error);
  if (!c) return "D-Bus: " + error;
  ifindex_ = index;
  auto failure = call(c, "SetLinkDNS", g_variant_new("(ia(iay))", index, &servers));
  if (!failure) failure = call(c, "SetLinkDomains", g_variant_new("(ia(sb))", index, &domains));
  else g_variant_builder_clear(&domains);
  if (!failure) failure = call(c, "SetLinkDefaultRoute", g_variant_new("(ib)", index, TRUE));
  g_object_unref(c);
  return failure;
}

void ResolvedLinkDns::restore() {
  if (ifindex_ <= 0) return;
  if (GDBusConnection* c = connect_bus(bus_, nullptr)) {
    (void)call(c, "RevertLink", g_variant_new("(i)", ifindex_));  // the link may be gone already
    g_object_unref(c);
  }
  ifindex_ = 0;
}

std::vector<std::string> ResolvedLinkDns::physical_resolvers() {
  std::ifstream f(uplinks_path_);
  std::stringstream text;
  text << f.rdbuf();
  return parse_nameservers(text.str());
}

}  // namespace tavo::platform

#include "host/host_methods.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

#include "host/access_probe.hpp"
#include "lib/methodcodec/codec.hpp"

namespace tavo::host {

namespace mc = tavo::methodcodec;

namespace {
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string timezoneCountry() {
  // /etc/timezone names the zone (Europe/Berlin); the country is not derivable without the
  // zone table, so this stays empty unless the zone table maps it.
  std::ifstream zt("/usr/share/zoneinfo/zone1970.tab");
  std::ifstream tz("/etc/timezone");
  std::string zone;
  if (!std::getline(tz, zone) || zone.empty()) return "";
  std::string line;
  while (std::getline(zt, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    auto t3 = line.find('\t', t2 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    std::string name = line.substr(t2 + 1, t3 == std::string::npos ? std::string::npos : t3 - t2 - 1);
    if (name == zone) return line.substr(0, std::min<size_t>(t1, 2));
  }
  return "";
}
}  // namespace

NetworkStatusReport currentNetworkStatus(const std::filesystem::path& sysRoot) {
  NetworkStatusReport r;
  std::ifstream routes(sysRoot / "proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream in(line);
    std::string iface, dest;
    if (!(in >> iface >> dest) || dest != "00000000") continue;
    if (iface.find('/') != std::string::npos || iface == "." || iface == "..") continue;
    std::error_code ec;
    const auto dev = sysRoot / "sys/class/net" / iface;
    if (std::filesystem::exists(dev / "wireless", ec)) r.usedInterfaces = "wifi";
    else if (std::filesystem::exists(dev / "device", ec)) r.usedInterfaces = "ethernet";
    else r.usedInterfaces = "other";
    r.status = true;
    break;
  }
  return r;
}

std::vector<std::uint8_t> networkStatusCall(const NetworkStatusReport& r) {
  return mc::encode_method_call("networkStatusChanged",
                                mc::method_args_map({{"usedInterfaces", mc::MethodValue(r.usedInterfaces)},
                                                     {"status", mc::MethodValue(r.status)}}));
}

std::vector<std::uint8_t> HostMethods::handle(const std::string& channel, std::span<const std::uint8_t> bytes) {
  auto call = mc::decode_method_call(bytes);
  if (!call) return mc::encode_error_envelope("bad_message", mc::to_text(call.error), mc::MethodValue());
  if (channel != "method.main") return {};
  const std::string& m = call.value->method;
  const auto& args = call.value->args;
  if (m == "initial") return mc::encode_success_envelope(mc::MethodValue(stateDir_.string()));
  if (m == "closeOtherVpn" || m == "transport.buildConfig.set" || m == "setDataCollectionSwitch")
    return mc::encode_success_envelope(mc::MethodValue());
  if (m == "add.network.log") {
    const mc::MethodValue* line = args.find("log");
    if (!line) line = &args;
    if (const auto* s = line->as_string()) {
      std::lock_guard lock(logMu_);
      std::ofstream out(stateDir_ / "network.log", std::ios::app);
      out << std::time(nullptr) << ' ' << *s << '\n';
    }
    return mc::encode_success_envelope(mc::MethodValue());
  }
  if (m == "getCurrentNetworkStatus") {
    const auto r = currentNetworkStatus();
    return mc::encode_success_envelope(mc::method_args_map(
        {{"usedInterfaces", mc::MethodValue(r.usedInterfaces)}, {"status", mc::MethodValue(r.status)}}));
  }
  // The stand-in has no probe of its own: the network is reachable when it has a default route.
  if (m == "test.current.connectivity") return mc::encode_success_envelope(mc::MethodValue(currentNetworkStatus().status));
  if (m == "getClientVersion") return mc::encode_success_envelope(mc::MethodValue(std::string(TAVO_HOST_VERSION)));
  if (m == "getClientBuildNumber") return mc::encode_success_envelope(mc::MethodValue(std::string("1")));
  if (m == "userAgent") return mc::encode_success_envelope(mc::MethodValue(std::string("Tavo/" TAVO_HOST_VERSION " (Linux)")));
  if (m == "getStorefrontRegionCode") return mc::encode_success_envelope(mc::MethodValue(""));
  if (m == "getTimezoneCountryCode") return mc::encode_success_envelope(mc::MethodValue(timezoneCountry()));
  if (m == "isNetworkLock") return mc::encode_success_envelope(mc::MethodValue(false));
  if (m == "windowButtonsFrame" || m == "getDeviceUUID") return mc::encode_success_envelope(mc::MethodValue());
  if (m == "network.accessProbe") {
    AccessProbeOptions o;
    o.sysRoot = sysRoot_;
    o.target = accessTarget_;
    const auto r = runAccessProbe(o);
    mc::MethodMap out;
    if (r.medium) out.emplace_back(mc::MethodValue("medium"), mc::MethodValue(*r.medium));
    if (r.error) out.emplace_back(mc::MethodValue("error"), mc::MethodValue(*r.error));
    if (r.medium && !r.error) {
      mc::MethodList samples;
      for (const auto& s : r.samples)
        samples.emplace_back(mc::MethodMap{{mc::MethodValue("ttl"), mc::MethodValue(s.ttl)},
                                           {mc::MethodValue("us"), mc::MethodValue(s.us)}});
      out.emplace_back(mc::MethodValue("samples"), mc::MethodValue(std::move(samples)));
    }
    return mc::encode_success_envelope(mc::MethodValue(std::move(out)));
  }
  if (m == "tunnel.status") return mc::encode_success_envelope(mc::MethodValue("disconnected"));
  if (startsWith(m, "tunnel.") || startsWith(m, "vpn.") || m == "startTunnel" || m == "stopTunnel" ||
      m == "sendProviderMessage")
    return mc::encode_error_envelope("unavailable", "the tunnel daemon is not connected", mc::MethodValue());
  return {};
}

}  // namespace tavo::host

#include "host/host_methods.hpp"

#include <ctime>
#include <fstream>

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
  if (m == "getStorefrontRegionCode") return mc::encode_success_envelope(mc::MethodValue(""));
  if (m == "getTimezoneCountryCode") return mc::encode_success_envelope(mc::MethodValue(timezoneCountry()));
  if (m == "isNetworkLock") return mc::encode_success_envelope(mc::MethodValue(false));
  if (m == "windowButtonsFrame" || m == "getDeviceUUID") return mc::encode_success_envelope(mc::MethodValue());
  if (m == "tunnel.status") return mc::encode_success_envelope(mc::MethodValue("disconnected"));
  if (startsWith(m, "tunnel.") || startsWith(m, "vpn.") || m == "startTunnel" || m == "stopTunnel" ||
      m == "sendProviderMessage")
    return mc::encode_error_envelope("unavailable", "the tunnel daemon is not connected", mc::MethodValue());
  return {};
}

}  // namespace tavo::host

/*
 * Sends the host calls through invoke_ and turns each decoded envelope into the typed answer its
 * caller expects. An error envelope is logged and answered with a fallback: nullopt for the status
 * reads, "failure" or false for the others. In the map replies a wrongly typed field throws, and
 * the same handler catches it and falls back to nullopt.
 */
#include "ui/home/host_channel.hpp"

#include <cmath>
#include <stdexcept>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

namespace {

using methodcodec::Envelope;
using methodcodec::MethodValue;

// A missing message is spelled out: code E1 alone gives PlatformException(E1, null).
std::string failureText(const Envelope& e) {
  std::string t = "PlatformException(" + e.error_code;
  t += ", " + (e.error_message ? *e.error_message : std::string("null")) + ")";
  return t;
}

// A number converted to an integer; throws when the value is present but no number.
std::optional<std::int64_t> integerOf(const MethodValue* v, const char* key) {
  if (!v || v->is_null()) return std::nullopt;
  // Integers are taken as they are; going through double could lose digits beyond 2^53.
  if (auto i = v->as_int()) return *i;
  if (auto d = std::get_if<double>(&v->v)) {
    // NaN and infinity have no integer value, and casting them is undefined.
    if (!std::isfinite(*d)) throw std::runtime_error(std::string("\"") + key + "\" is not finite");
    // Drops the fraction: 12.9 becomes 12.
    return static_cast<std::int64_t>(*d);
  }
  throw std::runtime_error(std::string("\"") + key + "\" is not a number");
}

// Only the codec's inline parts are used here, so the Qt-free library needs no codec link.
MethodValue valueArg(bool v) {
  return MethodValue(methodcodec::MethodMap{{MethodValue("value"), MethodValue(v)}});
}

// The result points into map, so it is good only while the envelope lives; null means no such key
// or no map at all.
const MethodValue* lookup(const MethodValue& map, std::string_view key) {
  const auto* m = map.as_map();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m)
    if (const auto* s = k.as_string(); s && *s == key) return &v;
  return nullptr;
}

}  // namespace

void GatewayHostChannel::tunnelTraffic(std::function<void(std::optional<TunnelTraffic>)> done) {
  invoke_("tunnel.traffic", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logDebug("[NativeGateway] tunnelTraffic error:" + failureText(e));
      return done(std::nullopt);
    }
    if (!e.result.as_map()) return done(std::nullopt);
    try {
      auto tx = integerOf(lookup(e.result, "tx"), "tx");
      auto rx = integerOf(lookup(e.result, "rx"), "rx");
      // One counter without the other is no reading; a missing one is not taken as 0.
      if (!tx || !rx) return done(std::nullopt);
      done(TunnelTraffic{*tx, *rx});
    } catch (const std::exception& ex) {
      logDebug(std::string("[NativeGateway] tunnelTraffic error:") + ex.what());
      done(std::nullopt);
    }
  });
}

void GatewayHostChannel::meshStatus(std::function<void(std::optional<MeshStatusReply>)> done) {
  invoke_("mesh.status", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] meshStatus error:", failureText(e));
      return done(std::nullopt);
    }
    if (!e.result.as_map()) return done(std::nullopt);
    try {
      MeshStatusReply r;
      // Here a missing or null number does become 0, so an empty map is still a valid reply.
      r.state = integerOf(lookup(e.result, "state"), "state").value_or(0);
      r.meshIp = integerOf(lookup(e.result, "meshIp"), "meshIp").value_or(0);
      if (const MethodValue* m = lookup(e.result, "message"); m && !m->is_null()) {
        // A message of another type discards the whole reply, while a missing one leaves the
        // default.
        if (!m->as_string()) throw std::runtime_error("\"message\" is not a text");
        r.message = *m->as_string();
      }
      done(r);
    } catch (const std::exception& ex) {
      logError("[NativeGateway] meshStatus error:", ex.what());
      done(std::nullopt);
    }
  });
}

void GatewayHostChannel::socks5Status(std::function<void(std::optional<std::string>)> done) {
  invoke_("socks5.status", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] socks5Status error:", failureText(e));
      return done(std::nullopt);
    }
    if (auto s = e.result.as_string()) return done(*s == "unknown" ? std::nullopt : std::optional(*s));
    // A bool is accepted in place of a text: true reads as v4v6, false as stopped.
    if (auto b = e.result.as_bool()) return done(std::string(*b ? "v4v6" : "stopped"));
    done(std::nullopt);
  });
}

void GatewayHostChannel::setSocks5(bool value, std::function<void(std::string)> done) {
  invoke_("socks5.set", valueArg(value), [done, value](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] setSocks5 error:", failureText(e));
      return done("failure");
    }
    if (auto s = e.result.as_string(); s && !s->empty()) return done(*s);
    if (auto b = e.result.as_bool(); b && !*b) return done("failure");
    // Reached by true, null or an empty text, so the requested value decides: setSocks5(false)
    // answered with null gives off.
    done(value ? "v4v6" : "off");
  });
}

void GatewayHostChannel::setMesh(bool value, std::function<void(bool)> done) {
  invoke_("mesh.set", valueArg(value), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] setMesh error:", failureText(e));
      return done(false);
    }
    if (auto b = e.result.as_bool()) return done(*b);
    done(true);
  });
}

void GatewayHostChannel::isNetworkLock(std::function<void(bool)> done) {
  invoke_("isNetworkLock", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] get networkLock error:", failureText(e));
      return done(false);
    }
    auto b = e.result.as_bool();
    // Unlike setMesh(), a successful reply without a bool counts as false.
    done(b ? *b : false);
  });
}

}  // namespace tavo::ui::home

/*
 * Carries calls to the host over "method.main" and turns the dynamic replies into typed answers.
 * Each wrapper ends in invoke, which hands the call to the injected invoke_ or encodes it for
 * sender_, and reports transport trouble as a failed Envelope, so wrappers treat it like an error
 * from the host. fire and text cover the calls that need only success or a string; the others
 * check the reply's type themselves and fall back to an empty or negative answer. Two calls run
 * once per gateway and keep later callers in a waiter list. Callbacks that capture the gateway
 * need it to outlive the reply.
 */
#include "ui/bridges/native_gateway.hpp"

#include <cmath>
#include <stdexcept>

#include "lib/methodcodec/json.hpp"
#include "ui/bridges/transport.hpp"
#include "ui/shell/analytics.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/prefs.hpp"
#include "ui/shell/redaction.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui {

namespace mc = tavo::methodcodec;
using mc::Envelope;
using mc::MethodValue;

namespace {

// The reply as it reads in a log record.
std::string replyText(const MethodValue& v) { return mc::to_json(v).dump(); }

// A number converted to an integer; throws when the value is present but no number.
std::optional<std::int64_t> integerOf(const MethodValue* v, const char* key) {
  // An absent key and an explicit null both mean no value, which leaves the caller to choose
  // between a default, as meshStatus does, and giving up, as tunnelTraffic does.
  if (!v || v->is_null()) return std::nullopt;
  if (auto i = v->as_int()) return *i;
  if (auto d = std::get_if<double>(&v->v)) {
    // NaN and the infinities have no integer value, so they are refused before the cast, which
    // drops the fraction: 12.9 becomes 12.
    if (!std::isfinite(*d)) throw std::runtime_error(std::string("\"") + key + "\" is not finite");
    return static_cast<std::int64_t>(*d);
  }
  throw std::runtime_error(std::string("\"") + key + "\" is not a number");
}

// More lenient than integerOf: a value of the wrong type reads as absent instead of throwing, so
// callers need no try block.
std::optional<double> numberOf(const MethodValue* v) {
  if (!v) return std::nullopt;
  if (auto i = v->as_int()) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v->v)) return *d;
  return std::nullopt;
}

MethodValue args(std::initializer_list<std::pair<std::string, MethodValue>> kv) {
  return mc::method_args_map(std::vector<std::pair<std::string, MethodValue>>(kv));
}

}  // namespace

// Code "unavailable" with message "no host" gives "PlatformException(unavailable, no host)"; a
// missing message is written as null. Several wrappers pass this text on as their error, so an
// empty error text can stand for no failure.
std::string hostFailureText(const Envelope& e) {
  return "PlatformException(" + e.error_code + ", " + (e.error_message ? *e.error_message : std::string("null")) + ")";
}

NativeGateway::NativeGateway(Sender sender) : sender_(std::move(sender)) {}

// Builds a gateway without a sender. invoke looks at invoke_ first, so the calls go to the given
// function as unencoded values and no codec is involved.
NativeGateway NativeGateway::overInvoke(Invoke invoke) {
  NativeGateway g;
  g.invoke_ = std::move(invoke);
  return g;
}

void NativeGateway::invoke(const std::string& method, const MethodValue& a, Reply reply) {
  // Holds its own copy of reply, so it stays usable in the sender's callback after invoke has
  // returned.
  auto fail = [reply](const std::string& code, const std::string& msg) {
    Envelope e;
    e.success = false;
    e.error_code = code;
    e.error_message = msg;
    if (reply) reply(e);
  };
  if (invoke_) return invoke_(method, a, std::move(reply));
  // Without a host the failure is reported before invoke returns, so callers must be ready for
  // their callback to run inside the call itself.
  if (!sender_) return fail("unavailable", "no host");
  auto bytes = mc::encode_method_call(method, a);
  const bool sent = sender_("method.main", std::move(bytes), [reply, fail, method](std::optional<mc::Bytes> r) {
    // An empty answer is how a method channel says that nobody handles the method; it is kept
    // apart from bytes that arrive but cannot be decoded, which become "bad_reply".
    if (!r || r->empty()) return fail("notImplemented", "no handler for " + method);
    auto env = mc::decode_envelope(*r);
    if (!env) return fail("bad_reply", std::string(mc::to_text(env.error)));
    if (reply) reply(*env.value);
  });
  // A sender that returns false must not also run its callback, or the caller would be answered
  // twice.
  if (!sent) fail("unavailable", "host refused the call");
}

// For calls whose result value does not matter: done learns only whether the envelope was a
// success, and a failure is logged under tag, which may differ from the method name.
void NativeGateway::fire(const std::string& method, MethodValue a, const std::string& tag,
                         std::function<void(bool)> done) {
  invoke(method, a, [tag, done](const Envelope& e) {
    if (!e.success) logError("[NativeGateway] " + tag + " error:", hostFailureText(e));
    if (done) done(e.success);
  });
}

// Failure, null and a non-text result all give the empty string, so done cannot tell them apart.
// strict changes only the logging: with it, a result that is neither text nor null leaves an error
// record.
void NativeGateway::text(const std::string& method, MethodValue a, const std::string& tag, bool strict,
                         std::function<void(std::string)> done) {
  invoke(method, a, [tag, strict, done](const Envelope& e) {
    std::string out;
    if (!e.success) logError("[NativeGateway] " + tag + " error:", hostFailureText(e));
    else if (const auto* t = e.result.as_string()) out = *t;
    else if (strict && !e.result.is_null())
      logError("[NativeGateway] " + tag + " error:", "expected a text, got " + replyText(e.result));
    if (done) done(out);
  });
}

// The first argument is the value and the second the error. A successful reply that is not text is
// still passed on as text: null becomes "null" and a map becomes its JSON form.
void NativeGateway::getInitial(std::function<void(std::string, std::string)> done) {
  invoke("initial", MethodValue(), [done](const Envelope& e) {
    if (!e.success) return done({}, hostFailureText(e));
    if (const auto* t = e.result.as_string()) return done(*t, {});
    done(e.result.is_null() ? std::string("null") : replyText(e.result), {});
  });
}

void NativeGateway::requestVpnPermission(bool networkLockChecked) {
  invoke("requestVpnPermission", args({{"networkLockChecked", MethodValue(networkLockChecked)}}),
         [this](const Envelope& e) {
           // Success calls nothing here; vpnPermissionCallback is used in this reply only to
           // report a failed request as a refusal.
           if (e.success) return;
           logError("[NativeGateway] requestVpnPermission error:", hostFailureText(e));
           // The waiting screen is released at once.
           if (vpnPermissionCallback) vpnPermissionCallback(false);
         });
}

void NativeGateway::removeVpnConfig(std::function<void(bool)> done) {
  fire("removeVpnConfig", MethodValue(), "removeVpnConfig", std::move(done));
}

// The first caller starts the host call, callers during it are queued, and callers after it are
// answered at once. A call without done still starts the work.
void NativeGateway::closeOtherVpnOnce(std::function<void()> done) {
  if (closeDone_) {
    if (done) done();
    return;
  }
  if (done) closeWaiters_.push_back(std::move(done));
  if (closeStarted_) return;
  closeStarted_ = true;
  // The outcome is ignored: a failed call is logged by fire but still counts as done, so it
  // releases the waiters and is not tried again.
  fire("closeOtherVpn", MethodValue(), "closeOtherVpn", [this](bool) {
    // Set before the waiters run, so one that calls closeOtherVpnOnce again is answered at once
    // instead of joining a list nobody will empty.
    closeDone_ = true;
    // The list is moved out first, so the loop does not walk a member that a waiter could reach
    // through the gateway.
    auto waiters = std::move(closeWaiters_);
    closeWaiters_.clear();
    for (auto& w : waiters) w();
  });
}

void NativeGateway::checkNetworkPermission(std::function<void(std::optional<NetworkStatus>)> done) {
  invoke("checkNetworkPermission", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] checkNetworkPermission error:", hostFailureText(e));
      return done(std::nullopt);
    }
    const auto i = e.result.as_int();
    // An unreadable reply gives nullopt rather than notAuthorized, so a caller that waits only on
    // a refusal, as the splash start-up does, is not held up by it. Numbers outside -1 to 1 end
    // the same way below, without a log record.
    if (!i) {
      logError("[NativeGateway] checkNetworkPermission error: " + replyText(e.result));
      return done(std::nullopt);
    }
    switch (*i) {
      case 1: return done(NetworkStatus::connected);
      case 0: return done(NetworkStatus::noConnection);
      case -1: return done(NetworkStatus::notAuthorized);
      default: return done(std::nullopt);
    }
  });
}

void NativeGateway::getCurrentNetworkStatus(std::function<void(std::optional<NetworkStatusInfo>)> done) {
  invoke("getCurrentNetworkStatus", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] getCurrentNetworkStatus error:", hostFailureText(e));
      return done(std::nullopt);
    }
    // Only a map goes on to parseNetworkStatus, which works on JSON, hence the conversion.
    if (!e.result.as_map()) {
      logError("[NativeGateway] networkStatusChanged error: " + replyText(e.result));
      return done(std::nullopt);
    }
    done(parseNetworkStatus(mc::to_json(e.result)));
  });
}

// false covers a failed call and a reply that is no boolean as well as a real negative; only the
// log tells them apart.
void NativeGateway::testCurrentConnectivity(std::function<void(bool)> done) {
  invoke("test.current.connectivity", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] testCurrentConnectivity error:", hostFailureText(e));
      return done(false);
    }
    logInfo("testCurrentConnectivity: " + replyText(e.result));
    const bool* b = e.result.as_bool();
    if (!b) logError("[NativeGateway] testCurrentConnectivity error: " + replyText(e.result));
    done(b && *b);
  });
}

// Passes the envelope on untouched and logs nothing, so the caller has to check success and the
// result's type itself.
void NativeGateway::accessProbe(Reply reply) { invoke("network.accessProbe", MethodValue(), std::move(reply)); }

// The optional holds the error, not the reply: nullopt means that the host accepted the command,
// and the result value is dropped.
void NativeGateway::sendCommand(const std::string& command, std::function<void(std::optional<std::string>)> done) {
  invoke("tunnel.command", args({{"command", MethodValue(command)}}), [done](const Envelope& e) {
    if (e.success) return done(std::nullopt);
    logError("[NativeGateway] sendCommand error:", hostFailureText(e));
    done("[NativeGateway] sendCommand error:" + hostFailureText(e));
  });
}

// Three outcomes: a boolean with an empty text, nullopt with the host's error text, or nullopt
// with an empty text when the reply was no boolean. A caller that checks only the text would miss
// the last one.
void NativeGateway::getStatus(std::function<void(std::optional<bool>, std::string)> done) {
  invoke("tunnel.status", MethodValue(), [done](const Envelope& e) {
    if (!e.success) return done(std::nullopt, hostFailureText(e));
    if (const bool* b = e.result.as_bool()) return done(*b, {});
    logError("[NativeGateway] get status error: " + replyText(e.result));
    done(std::nullopt, {});
  });
}

void NativeGateway::tunnelTraffic(std::function<void(std::optional<TunnelTraffic>)> done) {
  invoke("tunnel.traffic", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      // Logged at debug level, unlike the failures of most other wrappers here.
      logDebug("[NativeGateway] tunnelTraffic error:" + hostFailureText(e));
      return done(std::nullopt);
    }
    if (!e.result.as_map()) return done(std::nullopt);
    try {
      auto tx = integerOf(e.result.find("tx"), "tx");
      auto rx = integerOf(e.result.find("rx"), "rx");
      // Both counters are needed. One that is missing or null drops the sample quietly, while one
      // of the wrong type throws in integerOf and is logged below.
      if (!tx || !rx) return done(std::nullopt);
      done(TunnelTraffic{*tx, *rx});
    } catch (const std::exception& ex) {
      logDebug(std::string("[NativeGateway] tunnelTraffic error:") + ex.what());
      done(std::nullopt);
    }
  });
}

void NativeGateway::setTransportBuildConfig(const std::vector<std::string>& apiHosts) {
  mc::MethodList hosts;
  for (const auto& h : apiHosts) hosts.emplace_back(h);
  fire("transport.buildConfig.set",
       args({{"apiHosts", MethodValue(std::move(hosts))}, {"ignoreStorageApiHost", MethodValue(false)}}),
       "setTransportBuildConfig");
}

// done receives an empty list for a failed call, a reply that is not bytes, empty bytes and bytes
// the parser refuses, so an empty list does not prove that the host has no endpoints.
void NativeGateway::getVpnBaseUrl(const EndpointParser& parse,
                                  std::function<void(std::vector<bridges::BusinessEndpoint>)> done) {
  invoke("vpn.baseUrl.get", MethodValue(), [parse, done](const Envelope& e) {
    if (!e.success) {
      // The host's text may name the endpoints themselves.
      logError("[NativeGateway] getVpnBaseUrl error:", redactLogText(hostFailureText(e)));
      return done({});
    }
    const auto* bytes = std::get_if<mc::Bytes>(&e.result.v);
    if (!bytes || bytes->empty()) return done({});
    // Without a parser the bytes count as unparsable and take the logged path below.
    auto list = parse ? parse(*bytes) : std::nullopt;
    if (!list) {
      logError("[NativeGateway] getVpnBaseUrl: failed to parse endpoints");
      return done({});
    }
    done(std::move(*list));
  });
}

void NativeGateway::socks5Status(std::function<void(std::optional<std::string>)> done) {
  invoke("socks5.status", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] socks5Status error:", hostFailureText(e));
      return done(std::nullopt);
    }
    // The host may answer with text or a boolean. Text passes through unchanged except "unknown",
    // which becomes nullopt; true reads as "v4v6" and false as "stopped".
    if (auto s = e.result.as_string()) return done(*s == "unknown" ? std::nullopt : std::optional(*s));
    if (auto b = e.result.as_bool()) return done(std::string(*b ? "v4v6" : "stopped"));
    done(std::nullopt);
  });
}

void NativeGateway::setSocks5(bool value, std::function<void(std::string)> done) {
  invoke("socks5.set", args({{"value", MethodValue(value)}}), [done, value](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] setSocks5 error:", hostFailureText(e));
      return done("failure");
    }
    // A non-empty text is the host's own verdict and goes before the guesses below, which depend
    // on what was asked.
    if (auto s = e.result.as_string(); s && !s->empty()) return done(*s);
    if (auto b = e.result.as_bool(); b && !*b) return done("failure");
    // No answer at all says nothing about the proxy: never taken as running.
    if (value && e.result.is_null()) return done("unknown");
    // What remains is taken as agreement with the request: true for switching on gives "v4v6", and
    // null for switching off gives "off".
    done(value ? "v4v6" : "off");
  });
}

void NativeGateway::meshStatus(std::function<void(std::optional<home::MeshStatusReply>)> done) {
  invoke("mesh.status", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] meshStatus error:", hostFailureText(e));
      return done(std::nullopt);
    }
    if (!e.result.as_map()) return done(std::nullopt);
    try {
      home::MeshStatusReply r;
      // A missing or null state or address becomes 0, so a map with neither still gives a reply. A
      // value of the wrong type throws instead and turns the whole answer into nullopt.
      r.state = integerOf(e.result.find("state"), "state").value_or(0);
      r.meshIp = integerOf(e.result.find("meshIp"), "meshIp").value_or(0);
      if (const MethodValue* m = e.result.find("message"); m && !m->is_null()) {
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

void NativeGateway::setMesh(bool value, std::function<void(bool)> done) {
  invoke("mesh.set", args({{"value", MethodValue(value)}}), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] setMesh error:", hostFailureText(e));
      return done(false);
    }
    if (auto b = e.result.as_bool()) return done(*b);
    // Only a failed call or an explicit false counts as refusal; a null or other reply is taken as
    // success, where setSocks5 would answer "unknown" to a null when switching on.
    done(true);
  });
}

void NativeGateway::setNetworkLock(bool networkLockChecked, std::function<void(bool)> done) {
  fire("setNetworkLock", args({{"networkLockChecked", MethodValue(networkLockChecked)}}), "set networkLock",
       std::move(done));
}

// A failed call and a reply that is no boolean both read as unlocked, so false does not prove that
// the lock is off.
void NativeGateway::isNetworkLock(std::function<void(bool)> done) {
  invoke("isNetworkLock", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] get networkLock error:", hostFailureText(e));
      return done(false);
    }
    auto b = e.result.as_bool();
    done(b ? *b : false);
  });
}

void NativeGateway::setDataCollectionSwitch(bool value, std::function<void()> done) {
  // Drops the success flag: done says that the call has ended, not that the host took the value.
  fire("setDataCollectionSwitch", args({{"value", MethodValue(value)}}), "setDataCollectionSwitch", [done](bool) {
    if (done) done();
  });
}

void NativeGateway::setAppLearnMode(const std::string& mode, std::function<void(bool)> done) {
  fire("setAppLearnMode", args({{"appLearnMode", MethodValue(mode)}}), "setAppLearnMode", std::move(done));
}

void NativeGateway::setAppsLearnList(const std::vector<std::string>& apps, std::function<void(bool)> done) {
  mc::MethodList list;
  for (const auto& a : apps) list.emplace_back(a);
  fire("setAppsLearnList", args({{"appsLearnList", MethodValue(std::move(list))}}), "setAppsLearnList",
       std::move(done));
}

// The line is redacted before it is cut, because a cut made first could leave part of a value that
// the redaction no longer recognises.
void NativeGateway::addNetworkLog(const std::string& line) {
  // Lines reach the host's log file redacted and cut, whoever wrote them.
  fire("add.network.log",
       args({{"logContent", MethodValue(truncateLogLines(redactLogText(redactPersonalData(line))))}}),
       "addNetworkLog");
}

void NativeGateway::deleteNetworkLog(std::function<void(bool)> done) {
  invoke("delete.network.log", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] deleteNetworkLog error: ", hostFailureText(e));
      return done(false);
    }
    const bool* b = e.result.as_bool();
    // An unexpected type is logged apart from an explicit false, though the caller gets false for
    // both.
    if (!b) {
      logError("[NativeGateway] deleteNetworkLog returned unexpected type: " + replyText(e.result));
      return done(false);
    }
    if (*b) logInfo("[NativeGateway] Network log file deleted successfully.");
    else logError("[NativeGateway] Failed to delete network log file.");
    done(*b);
  });
}

void NativeGateway::getTimezoneCountryCode(std::function<void(std::string)> done) {
  text("getTimezoneCountryCode", MethodValue(), "getTimezoneCountryCode", true, std::move(done));
}
void NativeGateway::getStorefrontRegionCode(std::function<void(std::string)> done) {
  text("getStorefrontRegionCode", args({{"outputAlpha3Code", MethodValue(false)}}), "getStorefrontRegionCode", true,
       std::move(done));
}
// Not strict, as for the build number and invokeText: a reply of another type gives the empty
// string without a log record.
void NativeGateway::getClientVersion(std::function<void(std::string)> done) {
  text("getClientVersion", MethodValue(), "getClientVersion", false, std::move(done));
}
void NativeGateway::getClientBuildNumber(std::function<void(std::string)> done) {
  text("getClientBuildNumber", MethodValue(), "getClientBuildNumber", false, std::move(done));
}
void NativeGateway::invokeText(const std::string& method, std::function<void(std::string)> done) {
  text(method, MethodValue(), method, false, std::move(done));
}

// A null reply is no error: both answers are then empty, which ensureDeviceId takes as leave to
// make an id of its own. A reply of another type is an error.
void NativeGateway::deviceUuid(std::function<void(std::optional<std::string>, std::string)> done) {
  invoke("deviceUuid", MethodValue(), [done](const Envelope& e) {
    if (!e.success) return done(std::nullopt, hostFailureText(e));
    if (e.result.is_null()) return done(std::nullopt, {});
    if (const auto* t = e.result.as_string()) return done(*t, {});
    done(std::nullopt, "expected a text, got " + replyText(e.result));
  });
}

// Hands done the stored id, else the host's, else a random one, and stores a new id before passing
// it on. The store is kept by address until the host answers, so it must live that long.
void ensureDeviceId(AuthStore& auth, NativeGateway& gateway, std::function<void(std::string, std::string)> done) {
  if (const std::string stored = auth.state().deviceId; !stored.empty()) return done(stored, {});
  AuthStore* a = &auth;
  gateway.deviceUuid([a, done](std::optional<std::string> id, std::string error) {
    // A host error stores nothing, so no random id takes the place of one that a later call may
    // still get from the host.
    if (!error.empty()) return done({}, error);
    // Another caller may have stored one while the host answered: keep that one.
    if (const std::string stored = a->state().deviceId; !stored.empty()) return done(stored, {});
    const std::string v = id && !id->empty() ? *id : randomUuid();
    a->setDeviceId(v);
    done(v, {});
  });
}

// Here a null reply gives two empty texts, so an empty user agent with an empty error means that
// the host had none to give.
void NativeGateway::userAgent(std::function<void(std::string, std::string)> done) {
  invoke("userAgent", MethodValue(), [done](const Envelope& e) {
    if (!e.success) return done({}, hostFailureText(e));
    if (e.result.is_null()) return done({}, {});
    if (const auto* t = e.result.as_string()) return done(*t, {});
    done({}, "expected a text, got " + replyText(e.result));
  });
}

void NativeGateway::showDock(std::function<void()> done) {
  fire("showDock", MethodValue(), "showDock", [done](bool) {
    if (done) done();
  });
}
void NativeGateway::hideDock() { fire("hideDock", MethodValue(), "hideDock"); }

void NativeGateway::windowButtonsFrame(std::function<void(std::optional<WindowButtonsFrame>)> done) {
  invoke("windowButtonsFrame", MethodValue(), [done](const Envelope& e) {
    if (!e.success) {
      logError("[NativeGateway] windowButtonsFrame error:", hostFailureText(e));
      return done(std::nullopt);
    }
    // Null is accepted as the host having no frame to report and is not logged, while any other
    // non-map is.
    if (e.result.is_null()) return done(std::nullopt);
    if (!e.result.as_map()) {
      logError("[NativeGateway] windowButtonsFrame error:", "expected a map, got " + replyText(e.result));
      return done(std::nullopt);
    }
    auto l = numberOf(e.result.find("left")), t = numberOf(e.result.find("top"));
    auto r = numberOf(e.result.find("right")), b = numberOf(e.result.find("bottom"));
    // A frame needs all four edges; one missing or non-numeric edge discards the rest.
    if (!l || !t || !r || !b) return done(std::nullopt);
    done(WindowButtonsFrame{*l, *t, *r, *b});
  });
}

// Follows the same once-only scheme as closeOtherVpnOnce. The locale of the call that starts the
// load is the one used; a device passed by a later call is ignored.
void NativeGateway::loadLocaleSignalsOnce(const Locale& device, std::function<void()> done) {
  if (signalsDone_) {
    if (done) done();
    return;
  }
  if (done) signalsWaiters_.push_back(std::move(done));
  if (signalsStarted_) return;
  signalsStarted_ = true;
  // In order: storefront, (no mobile-network region), locale country, timezone country. A
  // failed host call contributes the empty text.
  getStorefrontRegionCode([this, device](std::string store) {
    signals_.storeRegion = std::move(store);
    signals_.mccRegion.clear();
    signals_.localeCountry = canonicalCountry(device.country);
    getTimezoneCountryCode([this](std::string tz) {
      signals_.timezoneCountry = std::move(tz);
      // Set even when both host calls failed, so the empty texts stay and are not asked for again.
      // As it comes before the waiters run, one that calls back in is answered at once.
      signalsDone_ = true;
      auto waiters = std::move(signalsWaiters_);
      signalsWaiters_.clear();
      for (auto& w : waiters) w();
    });
  });
}

}  // namespace tavo::ui

#pragma once
// NativeGateway: App's outgoing calls on the host channel "method.main". Each wrapper sends one
// method with its fixed argument map and turns the reply into a typed value; all but a few
// catch every failure, log it under "[NativeGateway]" and answer their default. Replies may
// come in any order; every callback runs on App's loop, exactly once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/methodcodec/codec.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/localisation.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui {

namespace bridges {
struct BusinessEndpoint;
}
class AuthStore;
class NativeGateway;

// The installation's device identifier, as every sign-in request and the splash start-up take it:
// the auth state's; else the host's "deviceUuid" answer; else (a null or empty answer, as on
// Linux, which never hands out the machine id) a random version-4 UUID made up once. A new one is
// stored in the auth state before it is handed on, so later calls return it without asking the
// host. A failed host call hands on its error with an empty identifier and stores nothing.
void ensureDeviceId(AuthStore& auth, NativeGateway& gateway, std::function<void(std::string id, std::string error)> done);

// "PlatformException(code, message)": how a failed host call reads in a log record.
std::string hostFailureText(const methodcodec::Envelope& e);

class NativeGateway {
 public:
  using Reply = std::function<void(const methodcodec::Envelope&)>;
  // Sends bytes on a channel; the reply gets the answer bytes, or none when no handler answered.
  using Sender = std::function<bool(const std::string& channel, methodcodec::Bytes bytes,
                                    std::function<void(std::optional<methodcodec::Bytes>)>)>;
  // One method call answered by its decoded envelope (tests, and callers that hold a channel).
  using Invoke = std::function<void(const std::string& method, const methodcodec::MethodValue& args, Reply)>;
  // Reads the host's endpoint list (format 0) through the core's parser; none when it cannot.
  using EndpointParser =
      std::function<std::optional<std::vector<bridges::BusinessEndpoint>>(const methodcodec::Bytes&)>;

  explicit NativeGateway(Sender sender);
  static NativeGateway overInvoke(Invoke invoke);

  // Calls a host method; reply gets the envelope, or an error envelope when the call failed
  // (no host, host refused it, no handler: "notImplemented", undecodable answer).
  void invoke(const std::string& method, const methodcodec::MethodValue& args, Reply reply);

  // ---- wrappers ----
  // Not caught: error non-empty on failure.
  void getInitial(std::function<void(std::string dir, std::string error)> done);
  void requestVpnPermission(bool networkLockChecked);
  // The fire-and-forget wrappers below take an optional done(ok) for callers that wait.
  void removeVpnConfig(std::function<void(bool ok)> done = nullptr);
  // "closeOtherVpn", called once; later calls wait for the same answer.
  void closeOtherVpnOnce(std::function<void()> done);
  void checkNetworkPermission(std::function<void(std::optional<NetworkStatus>)> done);
  void getCurrentNetworkStatus(std::function<void(std::optional<NetworkStatusInfo>)> done);
  // "test.current.connectivity": true only for a boolean true answer.
  void testCurrentConnectivity(std::function<void(bool)> done);
  // The raw answer of "network.accessProbe" (not caught: an error envelope reaches the caller).
  void accessProbe(Reply reply);
  // None on success (the output arrives as "command.output"); the failure text otherwise.
  void sendCommand(const std::string& command, std::function<void(std::optional<std::string>)> done);
  // Not caught: error non-empty on failure; none for an answer that is no boolean.
  void getStatus(std::function<void(std::optional<bool>, std::string error)> done);
  void tunnelTraffic(std::function<void(std::optional<TunnelTraffic>)> done);
  void setTransportBuildConfig(const std::vector<std::string>& apiHosts);
  void getVpnBaseUrl(const EndpointParser& parse, std::function<void(std::vector<bridges::BusinessEndpoint>)> done);
  void socks5Status(std::function<void(std::optional<std::string>)> done);
  void setSocks5(bool value, std::function<void(std::string)> done);
  void meshStatus(std::function<void(std::optional<home::MeshStatusReply>)> done);
  void setMesh(bool value, std::function<void(bool)> done);
  void setNetworkLock(bool networkLockChecked, std::function<void(bool ok)> done = nullptr);
  void isNetworkLock(std::function<void(bool)> done);
  void setDataCollectionSwitch(bool value, std::function<void()> done = nullptr);
  void setAppLearnMode(const std::string& mode, std::function<void(bool ok)> done = nullptr);
  void setAppsLearnList(const std::vector<std::string>& apps, std::function<void(bool ok)> done = nullptr);
  void addNetworkLog(const std::string& line);
  // The network log as one file: `diagnostics::getNetworkLog` (ui/diagnostics/log_package.hpp).
  void deleteNetworkLog(std::function<void(bool)> done);
  void getTimezoneCountryCode(std::function<void(std::string)> done);
  void getStorefrontRegionCode(std::function<void(std::string)> done);
  void getClientVersion(std::function<void(std::string)> done);
  void getClientBuildNumber(std::function<void(std::string)> done);
  // Not caught: error non-empty on failure.
  void deviceUuid(std::function<void(std::optional<std::string>, std::string error)> done);
  void userAgent(std::function<void(std::string, std::string error)> done);
  void showDock(std::function<void()> done = nullptr);
  void hideDock();
  void windowButtonsFrame(std::function<void(std::optional<WindowButtonsFrame>)> done);
  // A method answering a text: "" on failure or on another kind of answer.
  void invokeText(const std::string& method, std::function<void(std::string)> done);

  // The four gathered locale signals, asked of the host once; later calls wait for them.
  void loadLocaleSignalsOnce(const Locale& device, std::function<void()> done);
  const LocaleSignals& localeSignals() const { return signals_; }

  // The screens' slots for the host's later answers (Part of the incoming router's work).
  std::function<void(bool)> vpnPermissionCallback;
  std::function<void(const std::string&)> commandOutputCallback;
  bool isPad = false;

 private:
  NativeGateway() = default;
  void fire(const std::string& method, methodcodec::MethodValue args, const std::string& tag,
            std::function<void(bool)> done = nullptr);
  void text(const std::string& method, methodcodec::MethodValue args, const std::string& tag, bool strict,
            std::function<void(std::string)> done);

  Sender sender_;
  Invoke invoke_;
  LocaleSignals signals_;
  bool signalsStarted_ = false;
  bool signalsDone_ = false;
  std::vector<std::function<void()>> signalsWaiters_;
  bool closeStarted_ = false;
  bool closeDone_ = false;
  std::vector<std::function<void()>> closeWaiters_;
};

}  // namespace tavo::ui

#pragma once
// The region screens' measurements on the real services: node probes through the core's probe
// table (start, cancel, stage; replies of kind 11 arrive on the UI loop through the transport),
// and one speed test over a set of regions that ends in one report.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridges/transport.hpp"
#include "ui/home/regions/probes.hpp"

namespace tavo::ui::home::regions {

// The 16 bytes of a VLESS user id from its stored form: one decimal text per byte. None when
// the list is not 16 texts of 0..255.
std::optional<Bytes> vlessUserIdBytes(const std::vector<std::string>& texts);
NodeProbeResult fromCoreReport(const bridges::ProbeReport& r);

class CoreProbeService : public NodeProbeService {
 public:
  // transport null: every probe is refused (0), as when the core is not loaded.
  explicit CoreProbeService(bridges::TavoTransport* transport) : transport_(transport) {}
  std::uint64_t startProbe(const NodeProbeRequest& request, std::function<void(NodeProbeResult)> done) override;
  void cancelProbe(std::uint64_t probeId) override;
  std::optional<std::string> probeStage(std::uint64_t probeId) override;

 private:
  bridges::TavoTransport* transport_;
};

// One speed test of a region list ("list") or of one node's region ("detail"): every region
// that has probe-able nodes is probed at once, each region's best latency is reported as it
// is known, the access link is measured beside them, and when every region has answered the
// report is sent once. `regionDone` gets the region code and its latency (none: no answer).
struct SpeedTestInputs {
  std::string scene = "list";
  std::vector<ProxyRegion> regions;
  ProbeAuthContext auth;
  bool vpnConnected = false;
  std::string networkType;
  AccessProbeCall accessProbe;  // empty: the access link is not measured
  std::function<void(const AccessLatency&)> accessDone;  // the access link's result, once
  ReportPoster post;
};
void runSpeedTest(NodeProber& prober, SpeedTestInputs in,
                  std::function<void(const std::string& code, Latency latency)> regionDone,
                  std::function<void()> done);

// Regions as the catalogue sends them: [{code, name, transName, nodes: [{name, ingress:
// [{type, addr, domain, shortId, pubKey}]}]}]. Throws std::runtime_error on another shape.
std::vector<ProxyRegion> parseProxyRegions(const OrderedJson& j);

}  // namespace tavo::ui::home::regions

/*
 * Carries node probes between the region screens' types and the core's transport, runs a speed
 * test over many regions, and reads the region catalogue from JSON. A speed test starts its region
 * probes together, counts their answers down in shared state, and closes the report on the last
 * one.
 */
#include "ui/home/regions/core_probes.hpp"

#include <charconv>
#include <memory>
#include <stdexcept>

namespace tavo::ui::home::regions {

// One bad entry rejects the whole id, so a caller never gets a partial one.
std::optional<Bytes> vlessUserIdBytes(const std::vector<std::string>& texts) {
  if (texts.size() != 16) return std::nullopt;
  Bytes out;
  out.reserve(16);
  for (const auto& t : texts) {
    unsigned v = 0;
    const auto* end = t.data() + t.size();
    const auto r = std::from_chars(t.data(), end, v);
    // The parse must use up the whole text: "12a" stops early, "-1" and " 5" do not parse, and
    // "256" is too large for a byte. Leading zeros pass, so "007" gives 7.
    if (t.empty() || r.ec != std::errc() || r.ptr != end || v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

NodeProbeResult fromCoreReport(const bridges::ProbeReport& r) {
  NodeProbeResult out;
  out.probeId = r.probeId;
  // Only 0 and 2 keep their meaning; any other status, say 7, is folded into 1.
  out.outcome = r.status == 0 ? 0 : r.status == 2 ? 2 : 1;
  for (const auto& s : r.steps) {
    // Microseconds past the signed range are kept at its top rather than turning negative.
    const auto us = std::min<std::uint64_t>(s.micros, INT64_MAX);
    out.steps.emplace_back(s.name, static_cast<std::int64_t>(us));
  }
  out.stage = r.stage;
  out.error = r.error;
  return out;
}

std::uint64_t CoreProbeService::startProbe(const NodeProbeRequest& request,
                                           std::function<void(NodeProbeResult)> done) {
  // On this refusal done is never called, so the caller has to take the returned 0 as the end of
  // the probe.
  if (!transport_) return 0;
  bridges::ProbeRequest r;
  // The kind crosses as its enum number, so renumbering EndpointKind would change what is sent.
  r.kind = static_cast<std::uint32_t>(request.kind);
  r.target = request.addr;
  r.token = request.netToken;
  r.serverName = request.serverName;
  r.publicKey = request.publicKey;
  r.shortId = request.shortId;
  // An id that is not 16 bytes goes as none; the core then fails the probe with its reason.
  if (request.kind == EndpointKind::vless) r.userId = vlessUserIdBytes(request.vlessUserIds).value_or(Bytes{});
  return transport_->startProbe(r, [done = std::move(done)](bridges::ProbeReport rep) {
    if (done) done(fromCoreReport(rep));
  });
}

void CoreProbeService::cancelProbe(std::uint64_t probeId) {
  // 0 is the id of a refused start, so there is nothing to cancel.
  if (transport_ && probeId) transport_->cancelProbe(probeId);
}

std::optional<std::string> CoreProbeService::probeStage(std::uint64_t probeId) {
  if (!transport_ || !probeId) return std::nullopt;
  return transport_->readReturnedString(probeId);
}

void runSpeedTest(NodeProber& prober, SpeedTestInputs in,
                  std::function<void(const std::string&, Latency)> regionDone, std::function<void()> done) {
  auto report = buildSpeedTestReport(in.scene, in.vpnConnected, in.networkType);
  if (in.accessProbe) {
    // Not counted among the regions below: the report takes the still pending value along, and
    // finish does not check whether it has arrived.
    report->accessLatency = probeAccessLatency(prober.scheduler(), in.accessProbe);
    if (in.accessDone) report->accessLatency->then(in.accessDone);
  }
  struct State {
    std::size_t left = 0;
  };
  // On the heap, as the region callbacks can run after this function has returned.
  auto st = std::make_shared<State>();
  // With a poster, done is handed on to the sending step; without one it is called directly.
  auto finish = [report, post = in.post, done] {
    if (post) {
      sendSpeedTestReport(report, post, done);
    } else if (done) {
      done();
    }
  };
  std::vector<std::pair<std::string, Pending<Latency>>> runs;
  for (const auto& region : in.regions) {
    if (!regionQualifies(region)) continue;
    // Probes are only started in this loop. Callbacks are attached after the count is set, since a
    // region that had already answered could otherwise take the count to zero while others were
    // still waiting.
    runs.emplace_back(region.code, prober.probeRegionNodes(in.auth, region, report->collectorFor(region.code)));
  }
  // With no region to probe no callback would ever count down, so the test ends here, and its
  // report still goes out.
  if (runs.empty()) {
    finish();
    return;
  }
  st->left = runs.size();
  for (auto& [code, pending] : runs) {
    pending->then([st, code = code, regionDone, finish](const Latency& l) {
      // Reported before the countdown, so the last region's latency is out before finish runs.
      if (regionDone) regionDone(code, l);
      if (--st->left == 0) finish();
    });
  }
}

namespace {
// A missing or null key gives an empty text, but a value of another type, such as a number,
// throws.
std::string textOf(const OrderedJson& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}
}  // namespace

std::vector<ProxyRegion> parseProxyRegions(const OrderedJson& j) {
  if (!j.is_array()) throw std::runtime_error("regions are not a list");
  std::vector<ProxyRegion> out;
  for (const auto& r : j) {
    if (!r.is_object()) throw std::runtime_error("a region is not a map");
    ProxyRegion region;
    region.code = textOf(r, "code");
    region.name = textOf(r, "name");
    region.transName = textOf(r, "trans_name");
    // A region without "nodes" is kept with an empty list.
    for (const auto& n : r.value("nodes", OrderedJson::array())) {
      if (!n.is_object()) throw std::runtime_error("a node is not a map");
      ProxyNode node;
      node.name = textOf(n, "name");
      for (const auto& e : n.value("ingress", OrderedJson::array())) {
        if (!e.is_object()) throw std::runtime_error("an ingress entry is not a map");
        IngressEntry entry;
        entry.type = textOf(e, "type");
        entry.addr = textOf(e, "addr");
        // Unlike the text fields, a "domain", "short_id" or "pub_key" of the wrong outer type is
        // skipped and stays at its default. The contains check comes first because [] on a const
        // object needs the key to exist.
        if (e.contains("domain") && e["domain"].is_array()) entry.domain = e["domain"].get<std::vector<std::string>>();
        if (e.contains("short_id") && e["short_id"].is_array()) {
          entry.shortId = e["short_id"].get<std::vector<std::int64_t>>();
        }
        if (e.contains("pub_key") && e["pub_key"].is_string()) entry.pubKey = e["pub_key"].get<std::string>();
        node.ingress.push_back(std::move(entry));
      }
      region.nodes.push_back(std::move(node));
    }
    out.push_back(std::move(region));
  }
  return out;
}

}  // namespace tavo::ui::home::regions

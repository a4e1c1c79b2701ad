/*
 * Turns raw TCP key and value pairs into grouped, readable text for a panel and a one-line
 * summary. A single static table ties each known key to its section, title, help and format;
 * grouping, formatting and the summary titles all look keys up there, so a metric that fits an
 * existing format needs just a new row. Values arrive as text and are parsed only when shown, and
 * text that does not parse as an expected number is shown as it came. Keys missing from the table
 * are kept as well, listed after the known ones.
 */
#include "ui/diagnostics/tcp_metrics.hpp"

#include <cstdio>

#include "ui/diagnostics/connection_snapshot.hpp"

namespace tavo::ui::diagnostics {

namespace {
using Fmt = TcpMetricFormat;

// The format must take exactly one double, and the number must fit in 64 characters, as any 64-bit
// count does in the fixed-point forms used here. The unit is appended afterwards, which lets
// formatPpmPercent pass "%" without escaping it for snprintf.
std::string printed(const char* format, double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return std::string(buf) + unit;
}
}  // namespace

const char* tcpSectionTitle(TcpMetricSection s) {
  switch (s) {
    case TcpMetricSection::verdict: return "Verdict";
    case TcpMetricSection::latency: return "Latency & queueing";
    case TcpMetricSection::bandwidth: return "Bandwidth";
    case TcpMetricSection::window: return "Windows & backlog";
    case TcpMetricSection::loss: return "Loss & retransmit";
    case TcpMetricSection::reorder: return "Reordering";
  }
  // Reached only for a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new section has no title.
  return "";
}

const std::vector<std::pair<const char*, TcpMetricInfo>>& tcpMetricTable() {
  // Row order is display order: groupTcpMetrics walks the rows from top to bottom, so moving a row
  // moves it on screen. Keys are written without the "k_" prefix of the listing. The format
  // decides how the text is read, whatever the key's suffix suggests: the _bps rows use byteRate,
  // so 1536 under delivery_bps reads "1.5 KB/s". The table is built on the first call and lives
  // until the program ends.
  static const std::vector<std::pair<const char*, TcpMetricInfo>> table = {
    {"limit", {TcpMetricSection::verdict, "Current bottleneck", "Which limiter the kernel says is capping throughput right now. First thing to read when deciding what to tune.", Fmt::limit}},
    {"ca_state", {TcpMetricSection::verdict, "Congestion state", "Congestion control state machine. recovery / loss means throughput has already dropped a tier; disorder means duplicate ACKs arrived but loss is not confirmed yet.", Fmt::caState}},
    {"state", {TcpMetricSection::verdict, "TCP state", "Connection state machine. Should stay established during steady transfer.", Fmt::unchanged}},
    {"app_limited", {TcpMetricSection::verdict, "App-limited", "Kernel flag meaning this delivery rate was limited by the application. When yes, a low measured bandwidth does not mean the link is bad.", Fmt::yesNo}},
    {"rtt_us", {TcpMetricSection::latency, "RTT (srtt)", "Kernel-smoothed round-trip time. It is the divisor that turns window into bandwidth: bandwidth ceiling ~ cwnd / RTT.", Fmt::micros}},
    {"min_rtt_us", {TcpMetricSection::latency, "Min RTT", "Smallest round-trip time this connection has seen, i.e. the physical baseline of the path, without queueing.", Fmt::micros}},
    {"queue_delay_us", {TcpMetricSection::latency, "Queueing delay", "srtt minus min_rtt. Tens to hundreds of milliseconds means bufferbloat: packets are stuck in some buffer along the path, adding bandwidth will not help, the send rate has to come down.", Fmt::micros}},
    {"rttvar_us", {TcpMetricSection::latency, "RTT variance", "Mean deviation of RTT. Large values mean queueing on the path is unstable, and RTO gets raised along with it.", Fmt::micros}},
    {"rto_us", {TcpMetricSection::latency, "RTO", "Retransmission timeout threshold. One real timeout drops this connection throughput by a step.", Fmt::micros}},
    {"delivery_bps", {TcpMetricSection::bandwidth, "Delivery rate", "Rate the kernel measured from the latest round of ACKs. Closer to the real capacity of the link than application-level accounting.", Fmt::byteRate}},
    {"bw_est_bps", {TcpMetricSection::bandwidth, "Bandwidth ceiling", "cwnd / RTT, i.e. the ceiling congestion control allows right now. Measured far below it with app-limited = yes means the link is not the problem.", Fmt::byteRate}},
    {"pacing_bps", {TcpMetricSection::bandwidth, "Pacing rate", "Rate the kernel schedules packets out at for this connection, to smooth out bursts.", Fmt::byteRate}},
    {"cwnd", {TcpMetricSection::window, "Congestion window", "Bytes the kernel believes the path can hold in flight right now. Together with RTT it sets the throughput ceiling.", Fmt::bytes}},
    {"snd_wnd", {TcpMetricSection::window, "Peer receive window", "How much the peer is still willing to receive. Clearly smaller than cwnd means the bottleneck is the peer, not the link.", Fmt::bytes}},
    {"rcv_wnd", {TcpMetricSection::window, "Local receive window", "The window we advertise. It shrinks when we read slowly, which then slows the downlink.", Fmt::bytes}},
    {"ssthresh", {TcpMetricSection::window, "Slow-start threshold", "cwnd switches from slow start into congestion avoidance here. An unusually small value means packets were lost recently.", Fmt::bytes}},
    {"inflight", {TcpMetricSection::window, "Bytes in flight", "Data sent but not yet ACKed. Sitting at cwnd means the sender is saturated; sitting near 0 means the application is not feeding it.", Fmt::bytes}},
    {"notsent", {TcpMetricSection::window, "Bytes not sent", "Data queued for sending with not one byte out yet. A growing value means the uplink is stuck.", Fmt::bytes}},
    {"recvq", {TcpMetricSection::window, "Receive backlog", "Bytes that arrived but the application has not read. A growing value means we are the slow reader.", Fmt::bytes}},
    {"busy_us", {TcpMetricSection::window, "Busy time", "Denominator for the two rows below: cumulative time since the connection opened during which there was data to send.", Fmt::micros}},
    {"rwnd_limited_us", {TcpMetricSection::window, "Peer-window limited", "Part of that time blocked by the peer receive window. A large share means the peer reads slowly.", Fmt::micros}},
    {"sndbuf_limited_us", {TcpMetricSection::window, "Send-buffer limited", "Part of that time blocked by the local send buffer. A large share means SO_SNDBUF cannot cover the BDP of this path.", Fmt::micros}},
    {"retrans_ppm", {TcpMetricSection::loss, "Retransmit ratio", "Retransmitted bytes / sent bytes. Above 1% should be treated as a link problem.", Fmt::ppm}},
    {"retrans_pkts", {TcpMetricSection::loss, "Retransmitted packets", "Cumulative retransmit count. What matters is whether it still climbs each second; climbing means the link really is dropping packets.", Fmt::count}},
    {"retrans_bytes", {TcpMetricSection::loss, "Retransmitted bytes", "Cumulative retransmitted byte count.", Fmt::bytes}},
    {"lost_pkts", {TcpMetricSection::loss, "Lost packets", "Packets the kernel currently considers lost and pending retransmit.", Fmt::count}},
    {"dsack_dups", {TcpMetricSection::loss, "Spurious retransmits", "Times DSACK proved the data was never lost and the retransmit was wasted. A high value means reordering or an under-estimated RTO, which calls for the opposite fix from real loss.", Fmt::count}},
    {"rto_events", {TcpMetricSection::loss, "RTO timeouts", "Number of timeout retransmits. Non-zero is the worst kind of loss - fast retransmit failed to recover it.", Fmt::count}},
    {"ooo_pkts", {TcpMetricSection::reorder, "Out-of-order packets", "Out-of-order packets received. Runs high on multipath or load-balanced links.", Fmt::count}},
    {"ooo_bytes", {TcpMetricSection::reorder, "Out-of-order bytes", "Out-of-order bytes received.", Fmt::bytes}},
    {"reorder_events", {TcpMetricSection::reorder, "Reordering events", "Reordering events the kernel observed.", Fmt::count}},
    {"reordering", {TcpMetricSection::reorder, "Reordering window", "Window the kernel widened to tolerate reordering. Default 3; growing means the path really is reordering, and fast retransmit gets delayed.", Fmt::count}},
  };
  return table;
}

// A linear search, which is cheap for 32 rows. The pointer leads into the static table, so callers
// may keep it; null means the key is unknown and has to be checked for, unless the key is a fixed
// one known to be in the table.
const TcpMetricInfo* tcpMetricInfo(const std::string& key) {
  for (const auto& [k, info] : tcpMetricTable())
    if (key == k) return &info;
  return nullptr;
}

std::vector<TcpMetricGroup> groupTcpMetrics(const TcpMetrics& metrics) {
  std::vector<TcpMetricGroup> groups;
  // One group is made per section, empty ones included, so that a section's enum value is also its
  // index in groups. This relies on the enumerators counting up from 0 with reorder as the last; a
  // section added after reorder would need this bound changed.
  for (int s = 0; s <= static_cast<int>(TcpMetricSection::reorder); ++s)
    groups.push_back({static_cast<TcpMetricSection>(s), {}});
  // The table drives the outer loop, so the entries come out in table order whatever order the
  // metrics arrived in: state followed by ca_state is returned as ca_state, state.
  for (const auto& [key, info] : tcpMetricTable())
    for (const auto& [k, v] : metrics)
      if (k == key) {
        groups[static_cast<int>(info.section)].entries.emplace_back(k, v);
        // Only the first entry of a repeated known key is taken.
        break;
      }
  // Unknown keys go to the last group in their arrival order, after its known entries. This has to
  // happen before the empty groups are dropped, because groups.back() must still be the reorder
  // section.
  for (const auto& [k, v] : metrics)
    if (!tcpMetricInfo(k)) groups.back().entries.emplace_back(k, v);
  std::vector<TcpMetricGroup> out;
  for (auto& g : groups)
    if (!g.entries.empty()) out.push_back(std::move(g));
  return out;
}

std::string formatMicros(const std::string& value) {
  auto n = parseConsoleInt(value);
  if (!n) return value;
  // Zero gets its own text, since the general path would print "0.00 ms".
  if (*n == 0) return "0 ms";
  // From one second up the value is shown in seconds: 2500000 gives "2.5 s". Below that,
  // milliseconds have one decimal from 10 up and two under it, so 35000 gives "35.0 ms" and 1500
  // gives "1.50 ms".
  if (*n >= 1'000'000) return printed("%.1f", static_cast<double>(*n) / 1e6, " s");
  const double ms = static_cast<double>(*n) / 1000.0;
  return printed(ms >= 10 ? "%.1f" : "%.2f", ms, " ms");
}

std::string formatPpmPercent(const std::string& value) {
  auto n = parseConsoleInt(value);
  if (!n) return value;
  // One percent is 10000 parts per million. 12500 becomes 1.25 and prints "1.25%", while 1250
  // becomes 0.125 and gets a third decimal, "0.125%", so that small ratios stay readable.
  const double x = static_cast<double>(*n) / 10000.0;
  return printed(x >= 1 ? "%.2f" : "%.3f", x, "%");
}

// Matches the exact lower-case word; a state not listed here is returned unchanged, so it still
// appears on screen.
std::string describeCaState(const std::string& v) {
  if (v == "open") return "open (normal)";
  if (v == "disorder") return "disorder (suspected loss)";
  if (v == "cwr") return "cwr (reducing window)";
  if (v == "recovery") return "recovery (fast retransmit)";
  if (v == "loss") return "loss (RTO retransmit)";
  return v;
}

std::string describeLimit(const std::string& v) {
  if (v == "rwnd") return "peer receive window";
  if (v == "sndbuf") return "local send buffer";
  if (v == "app") return "app-limited";
  if (v == "congestion") return "congestion control";
  if (v == "cwnd") return "congestion window (normal)";
  return v;
}

// The numeric formats share one rule: if parseConsoleInt refuses the text, the raw text is shown,
// so "1.5" under cwnd stays "1.5".
std::string formatTcpMetric(const std::string& key, const std::string& value) {
  const TcpMetricInfo* info = tcpMetricInfo(key);
  if (!info) return value;
  switch (info->format) {
    case Fmt::count: {
      auto n = parseConsoleInt(value);
      return n ? formatCount(*n) : value;
    }
    case Fmt::bytes: {
      auto n = parseConsoleInt(value);
      return n ? formatByteSize(*n) : value;
    }
    case Fmt::byteRate: {
      auto n = parseConsoleInt(value);
      return n ? formatByteRate(*n) : value;
    }
    case Fmt::micros: return formatMicros(value);
    case Fmt::ppm: return formatPpmPercent(value);
    // Only the exact text "1" reads as yes; even "true" gives "no".
    case Fmt::yesNo: return value == "1" ? "yes" : "no";
    case Fmt::unchanged: return value;
    case Fmt::caState: return describeCaState(value);
    case Fmt::limit: return describeLimit(value);
  }
  return value;
}

TcpSummary tcpSummary(const TcpMetrics& metrics) {
  TcpSummary s;
  auto find = [&](const char* key) -> const std::string* {
    for (const auto& [k, v] : metrics)
      if (k == key) return &v;
    return nullptr;
  };
  if (const auto* limit = find("limit")) {
    s.badge = describeLimit(*limit);
    // The colour is decided from the raw word, not from the label, so rewording describeLimit does
    // not affect it. An unknown limiter still gets a badge with its raw text, but not a green one.
    s.badgeGreen = *limit == "cwnd";
  }
  // The order of this list is the order of the items, and a metric that is absent leaves no gap.
  // The table lookup is dereferenced unchecked, so these three keys must keep their rows in
  // tcpMetricTable.
  for (const char* key : {"rtt_us", "queue_delay_us", "retrans_ppm"})
    if (const auto* v = find(key)) s.items.push_back(std::string(tcpMetricInfo(key)->title) + " " + formatTcpMetric(key, *v));
  return s;
}

}  // namespace tavo::ui::diagnostics

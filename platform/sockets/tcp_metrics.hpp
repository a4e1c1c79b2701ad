// Kernel TCP statistics of one socket (TCP_INFO), in the engine's portable record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::platform {

struct TcpMetrics {
    // Printed metrics, in listing order.
    std::optional<std::uint64_t> rtt_us, rttvar_us, min_rtt_us, queue_delay_us, rto_us,
        delivery_bps, pacing_bps, bw_est_bps, cwnd, ssthresh, snd_wnd, rcv_wnd, inflight,
        notsent, recvq, retrans_pkts, retrans_bytes;
    std::optional<std::uint64_t> bytes_sent;  // not printed; base of retrans_ppm
    std::optional<std::uint64_t> retrans_ppm, lost_pkts, dsack_dups, rto_events, ooo_pkts,
        ooo_bytes, reorder_events, reordering, busy_us, rwnd_limited_us, sndbuf_limited_us;
    std::optional<std::uint8_t> state;       // index into tcp_state_name
    std::optional<std::uint8_t> ca_state;    // 0 open .. 4 loss
    std::optional<std::uint8_t> app_limited; // 0 or 1
    std::optional<std::uint8_t> limit;       // 0 rwnd, 1 sndbuf, 2 app, 3 congestion, 4 cwnd

    bool empty() const;
};

// Names and values of the 28 printed metrics, in listing order.
std::array<std::pair<std::string_view, const std::optional<std::uint64_t>*>, 28> printed_metrics(
    const TcpMetrics& m);

std::string_view tcp_state_name(std::uint8_t index);
std::string_view ca_state_name(std::uint8_t index);
std::string_view limit_name(std::uint8_t index);

// Reads the metrics of a TCP socket. Never fails: what cannot be read stays absent.
TcpMetrics read_tcp_metrics(int fd);

}  // namespace tavo::platform

/*
 * Takes a snapshot of a TCP socket's health from the kernel and gives names to its parts.
 * read_tcp_metrics fetches the TCP_INFO record, converts segment counts to bytes, derives rates
 * and picks one likely limit on sending; queue sizes come from ioctls. Values the kernel did not
 * supply stay unset, which is what empty() relies on. State and limit are stored as small indexes
 * that the name functions turn into words, so the numbers chosen while reading and the order of
 * the name tables must change together.
 */
#include "platform/sockets/tcp_metrics.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace tavo::platform {

bool TcpMetrics::empty() const {
    for (auto& [name, v] : printed_metrics(*this))
        if (v->has_value()) return false;
    // These five are not in the printed_metrics table, so the loop above does not see them.
    return !bytes_sent && !state && !ca_state && !app_limited && !limit;
}

// The pointers lead into `m`, so the result must not outlive it. The array size has to match the
// number of entries: with a larger size the last pairs would hold null pointers, which empty()
// dereferences.
std::array<std::pair<std::string_view, const std::optional<std::uint64_t>*>, 28> printed_metrics(
    const TcpMetrics& m) {
    return {{{"rtt_us", &m.rtt_us},
             {"rttvar_us", &m.rttvar_us},
             {"min_rtt_us", &m.min_rtt_us},
             {"queue_delay_us", &m.queue_delay_us},
             {"rto_us", &m.rto_us},
             {"delivery_bps", &m.delivery_bps},
             {"pacing_bps", &m.pacing_bps},
             {"bw_est_bps", &m.bw_est_bps},
             {"cwnd", &m.cwnd},
             {"ssthresh", &m.ssthresh},
             {"snd_wnd", &m.snd_wnd},
             {"rcv_wnd", &m.rcv_wnd},
             {"inflight", &m.inflight},
             {"notsent", &m.notsent},
             {"recvq", &m.recvq},
             {"retrans_pkts", &m.retrans_pkts},
             {"retrans_bytes", &m.retrans_bytes},
             {"retrans_ppm", &m.retrans_ppm},
             {"lost_pkts", &m.lost_pkts},
             {"dsack_dups", &m.dsack_dups},
             {"rto_events", &m.rto_events},
             {"ooo_pkts", &m.ooo_pkts},
             {"ooo_bytes", &m.ooo_bytes},
             {"reorder_events", &m.reorder_events},
             {"reordering", &m.reordering},
             {"busy_us", &m.busy_us},
             {"rwnd_limited_us", &m.rwnd_limited_us},
             {"sndbuf_limited_us", &m.sndbuf_limited_us}}};
}

// The index is this listing's own order, not Linux's numbering; state_index translates. The 255 it
// returns for an unmapped state falls outside the table and reads "unknown".
std::string_view tcp_state_name(std::uint8_t i) {
    static constexpr std::string_view names[] = {"closed",    "listen",    "syn_sent", "syn_recv",
                                                 "established", "close_wait", "fin_wait1", "closing",
                                                 "last_ack",  "fin_wait2", "time_wait"};
    return i < 11 ? names[i] : std::string_view("unknown");
}

// This table follows the kernel's own numbering, since read_tcp_metrics stores the congestion
// state untranslated.
std::string_view ca_state_name(std::uint8_t i) {
    static constexpr std::string_view names[] = {"open", "disorder", "cwr", "recovery", "loss"};
    return i < 5 ? names[i] : std::string_view("unknown");
}

// The order matches the numbers assigned to `limit` at the end of read_tcp_metrics.
std::string_view limit_name(std::uint8_t i) {
    static constexpr std::string_view names[] = {"rwnd", "sndbuf", "app", "congestion", "cwnd"};
    return i < 5 ? names[i] : std::string_view("unknown");
}

namespace {

// The kernel's TCP_INFO record (linux/tcp.h layout), kept here so this file does not mix
// the kernel and libc TCP headers.
struct KernelTcpInfo {
    // Eight single bytes come first, which puts tcpi_rto at offset 8.
    std::uint8_t tcpi_state, tcpi_ca_state, tcpi_retransmits, tcpi_probes, tcpi_backoff, tcpi_options;
    std::uint8_t tcpi_wscale;
    std::uint8_t tcpi_flags;  // bit 0: delivery rate app limited
    std::uint32_t tcpi_rto, tcpi_ato, tcpi_snd_mss, tcpi_rcv_mss;
    std::uint32_t tcpi_unacked, tcpi_sacked, tcpi_lost, tcpi_retrans, tcpi_fackets;
    std::uint32_t tcpi_last_data_sent, tcpi_last_ack_sent, tcpi_last_data_recv, tcpi_last_ack_recv;
    std::uint32_t tcpi_pmtu, tcpi_rcv_ssthresh, tcpi_rtt, tcpi_rttvar, tcpi_snd_ssthresh, tcpi_snd_cwnd, tcpi_advmss,
        tcpi_reordering;
    std::uint32_t tcpi_rcv_rtt, tcpi_rcv_space;
    std::uint32_t tcpi_total_retrans;
    std::uint64_t tcpi_pacing_rate, tcpi_max_pacing_rate, tcpi_bytes_acked, tcpi_bytes_received;
    std::uint32_t tcpi_segs_out, tcpi_segs_in;
    std::uint32_t tcpi_notsent_bytes, tcpi_min_rtt, tcpi_data_segs_in, tcpi_data_segs_out;
    std::uint64_t tcpi_delivery_rate;
    std::uint64_t tcpi_busy_time, tcpi_rwnd_limited, tcpi_sndbuf_limited;
    std::uint32_t tcpi_delivered, tcpi_delivered_ce;
    std::uint64_t tcpi_bytes_sent, tcpi_bytes_retrans;
    std::uint32_t tcpi_dsack_dups, tcpi_reord_seen;
    std::uint32_t tcpi_rcv_ooopack;
    std::uint32_t tcpi_snd_wnd;
};
static_assert(offsetof(KernelTcpInfo, tcpi_rto) == 8);
// 8 bytes plus 24 fields of 4 bytes make 104, already a multiple of 8, so no padding slips in
// before the 64-bit fields.
static_assert(offsetof(KernelTcpInfo, tcpi_pacing_rate) == 104);
static_assert(offsetof(KernelTcpInfo, tcpi_snd_wnd) == 228);

// Linux TCP state numbers to the listing's state index.
std::uint8_t state_index(std::uint8_t linux_state) {
    switch (linux_state) {
        case 1: return 4;   // ESTABLISHED
        case 2: return 2;   // SYN_SENT
        case 3: return 3;   // SYN_RECV
        case 4: return 6;   // FIN_WAIT1
        case 5: return 9;   // FIN_WAIT2
        case 6: return 10;  // TIME_WAIT
        case 7: return 0;   // CLOSE
        case 8: return 5;   // CLOSE_WAIT
        case 9: return 8;   // LAST_ACK
        case 10: return 1;  // LISTEN
        case 11: return 7;  // CLOSING
        default: return 255;
    }
}

// Multiplies, but stops at UINT64_MAX instead of wrapping round to a small, believable number.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

// A negative descriptor gives a result with nothing set. Otherwise the TCP_INFO part and the queue
// sizes are read independently, so one can be present without the other.
TcpMetrics read_tcp_metrics(int fd) {
    TcpMetrics m;
    if (fd < 0) return m;
    KernelTcpInfo ti;
    std::memset(&ti, 0, sizeof ti);
    socklen_t len = sizeof ti;
    // The kernel writes back how many bytes it filled in. A record that ends before tcpi_snd_wnd
    // is treated as no record, because the zeros left by the memset would pass for measurements.
    bool info = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
                len >= offsetof(KernelTcpInfo, tcpi_snd_wnd);
    if (info) {
        // The kernel counts the windows in segments. A missing segment size becomes 1, so the
        // products below keep the segment count instead of turning to zero.
        const std::uint64_t mss = ti.tcpi_snd_mss ? ti.tcpi_snd_mss : 1;
        m.rtt_us = ti.tcpi_rtt;
        m.rttvar_us = ti.tcpi_rttvar;
        // Zero and the maximum both mean there is no measured minimum yet.
        if (ti.tcpi_min_rtt != 0 && ti.tcpi_min_rtt != UINT32_MAX) m.min_rtt_us = ti.tcpi_min_rtt;
        m.rto_us = ti.tcpi_rto;
        m.delivery_bps = ti.tcpi_delivery_rate;
        // The maximum stands for unlimited pacing, which is no rate to report.
        if (ti.tcpi_pacing_rate != UINT64_MAX) m.pacing_bps = ti.tcpi_pacing_rate;
        // 10 segments of 1448 bytes give 14480 bytes.
        m.cwnd = sat_mul(ti.tcpi_snd_cwnd, mss);
        if (ti.tcpi_snd_ssthresh < 0x7fffffffU) m.ssthresh = sat_mul(ti.tcpi_snd_ssthresh, mss);
        // This last field is checked on its own, since a record may be long enough for all the
        // others and still lack it.
        if (len >= offsetof(KernelTcpInfo, tcpi_snd_wnd) + sizeof ti.tcpi_snd_wnd) m.snd_wnd = ti.tcpi_snd_wnd;
        m.rcv_wnd = ti.tcpi_rcv_space;
        m.inflight = sat_mul(ti.tcpi_unacked, mss);
        m.notsent = ti.tcpi_notsent_bytes;
        m.retrans_pkts = ti.tcpi_total_retrans;
        m.retrans_bytes = ti.tcpi_bytes_retrans;
        m.bytes_sent = ti.tcpi_bytes_sent;
        m.lost_pkts = ti.tcpi_lost;
        m.dsack_dups = ti.tcpi_dsack_dups;
        m.ooo_pkts = ti.tcpi_rcv_ooopack;
        m.reorder_events = ti.tcpi_reord_seen;
        m.reordering = ti.tcpi_reordering;
        m.busy_us = ti.tcpi_busy_time;
        m.rwnd_limited_us = ti.tcpi_rwnd_limited;
        m.sndbuf_limited_us = ti.tcpi_sndbuf_limited;
        // One congestion window per round trip, in bytes per second: 14480 bytes at 20000 us give
        // 724000. The zero check guards the division.
        if (*m.rtt_us != 0) m.bw_est_bps = sat_mul(*m.cwnd, 1000000) / *m.rtt_us;
        // Resent bytes per million sent: 3000 out of 1500000 give 2000.
        if (ti.tcpi_bytes_sent != 0) m.retrans_ppm = sat_mul(ti.tcpi_bytes_retrans, 1000000) / ti.tcpi_bytes_sent;
        m.state = state_index(ti.tcpi_state);
        m.ca_state = ti.tcpi_ca_state;
        m.app_limited = (ti.tcpi_flags & 1) ? 1 : 0;
        // The first match wins, so the order is a ranking. Recovery (3) and loss (4) come first,
        // then an application that sends too little, then the send buffer if it has held the
        // connection back longer than the peer's window has.
        if (ti.tcpi_ca_state == 3 || ti.tcpi_ca_state == 4) {
            m.limit = 3;
        } else if ((ti.tcpi_flags & 1)) {
            m.limit = 2;
        } else if (ti.tcpi_sndbuf_limited > ti.tcpi_rwnd_limited) {
            m.limit = 1;
        } else if (m.snd_wnd && *m.snd_wnd < *m.cwnd) {
            m.limit = 0;
        } else {
            m.limit = 4;
        }
    }
    int n = 0;
    // Asked for even when TCP_INFO failed; if the ioctl fails too, recvq stays unset.
    if (::ioctl(fd, SIOCINQ, &n) == 0 && n >= 0) m.recvq = static_cast<std::uint64_t>(n);
    // The send queue is asked for only without TCP_INFO, so it cannot overwrite the notsent value
    // taken from the record.
    if (!info) {
        int out = 0;
        if (::ioctl(fd, SIOCOUTQ, &out) == 0 && out >= 0) m.notsent = static_cast<std::uint64_t>(out);
    }
    return m;
}

}  // namespace tavo::platform

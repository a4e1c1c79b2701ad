// Embedded multi-instance TCP/IP stack.
//
// Every entry point takes the instance context first; an instance keeps all of its
// state in its `LwipContext` and has no threads, locks or clock of its own: its owner
// feeds packets (`ip_input`) and runs the timeout service (`sys_check_timeouts`)
// under one lock per instance, and takes the packets it emits from the interface's
// output functions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/async/fifo.hpp"

namespace corvel::lwip {

using err_t = int8_t;
inline constexpr err_t ERR_OK = 0;
inline constexpr err_t ERR_MEM = -1;
inline constexpr err_t ERR_BUF = -2;
inline constexpr err_t ERR_RTE = -4;
inline constexpr err_t ERR_INPROGRESS = -5;
inline constexpr err_t ERR_VAL = -6;
inline constexpr err_t ERR_USE = -8;
inline constexpr err_t ERR_CONN = -11;
inline constexpr err_t ERR_IF = -12;
inline constexpr err_t ERR_ABRT = -13;
inline constexpr err_t ERR_RST = -14;
inline constexpr err_t ERR_CLSD = -15;
inline constexpr err_t ERR_ARG = -16;

// ---------------------------------------------------------------- addresses
inline constexpr uint8_t IPADDR_TYPE_V4 = 0;
inline constexpr uint8_t IPADDR_TYPE_V6 = 6;
inline constexpr uint8_t IPADDR_TYPE_ANY = 46;

struct ip_addr_t {
  std::array<uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  uint8_t zone = 0;
  uint8_t type = IPADDR_TYPE_V4;

  static ip_addr_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static ip_addr_t v4_bytes(const uint8_t* p);
  static ip_addr_t v6_bytes(const uint8_t* p, uint8_t zone = 0);
  static ip_addr_t any_type();
  bool is_v4() const { return type == IPADDR_TYPE_V4; }
  bool is_v6() const { return type == IPADDR_TYPE_V6; }
  bool is_any() const;                        // 0.0.0.0, :: or the any-type address
  bool is_multicast() const;                  // 224/4 or ff00::/8
  bool is_linklocal6() const;                 // fe80::/10
  uint32_t v4_host() const;                   // host order
  bool operator==(const ip_addr_t& o) const;  // family, bytes and (for IPv6) zone
};

// ---------------------------------------------------------------- packet buffers
// A packet is a chain of packet buffers linked through `next`; `tot_len` of each buffer
// counts the bytes in it and in all that follow. A buffer carries its own data (one heap
// block, or a segment of the `PBUF_POOL` pool), points at memory its creator keeps
// (`PBUF_REF`, `PBUF_ROM`), or is a caller-provided custom buffer with its own free function.
inline constexpr uint16_t PBUF_RAM = 0x280;
inline constexpr uint16_t PBUF_ROM = 0x01;
inline constexpr uint16_t PBUF_REF = 0x41;
inline constexpr uint16_t PBUF_POOL = 0x182;
inline constexpr uint8_t PBUF_FLAG_PUSH = 0x01;
inline constexpr uint8_t PBUF_FLAG_IS_CUSTOM = 0x02;
inline constexpr uint8_t PBUF_FLAG_TCP_FIN = 0x20;
// allocation source in the low four bits of type_internal
inline constexpr uint8_t PBUF_ALLOC_HEAP = 0, PBUF_ALLOC_POOL_REF = 1, PBUF_ALLOC_POOL = 2;
inline constexpr uint8_t PBUF_TYPE_FLAG_DATA_FOLLOWS = 0x80;
inline constexpr size_t PBUF_POOL_BUFSIZE = 1536;

struct LwipContext;
struct pbuf;
using pbuf_free_custom_fn = void (*)(LwipContext* ctx, pbuf* p);

struct pbuf {
  pbuf* next = nullptr;
  uint8_t* payload_ptr = nullptr;
  uint32_t tot_len_ = 0;  // this and all following buffers of the packet
  uint32_t len_ = 0;      // this buffer
  uint8_t type_internal = 0;
  uint8_t flags = 0;
  uint8_t ref = 1;
  uint8_t if_idx = 0;
  // storage: [base, base + cap) is the area the payload may move in (header room included);
  // empty for reference buffers
  uint8_t* base = nullptr;
  size_t cap = 0;
  void* pool_elem = nullptr;                  // pool element owned by this buffer (pools 9 and 10)
  LwipContext* owner = nullptr;               // context whose pool the element came from
  pbuf_free_custom_fn custom_free = nullptr;  // custom buffers only
  void* custom_arg = nullptr;                 // custom buffers: their free function's own state
  std::vector<uint8_t> store;                 // data of an adopted buffer (pbuf_adopt)
  bool in_block = false;                      // PBUF_RAM: this header and its data are one heap block

  uint8_t* payload() { return payload_ptr; }
  const uint8_t* payload() const { return payload_ptr; }
  size_t len() const { return len_; }
  size_t tot_len() const { return tot_len_; }
};

pbuf* pbuf_alloc(LwipContext* ctx, uint16_t layer, size_t length, uint16_t type);
pbuf* pbuf_from(const uint8_t* data, size_t len, uint16_t layer = 0);  // PBUF_RAM copy of data
// A PBUF_RAM buffer whose data is `data` itself, taken over without a copy (no header room).
pbuf* pbuf_adopt(std::vector<uint8_t>&& data);
pbuf* pbuf_alloc_reference(LwipContext* ctx, const void* data, size_t len, uint16_t type);
// Initialises a caller-provided custom buffer whose data area is [payload_mem, +capacity).
pbuf* pbuf_alloced_custom(uint16_t layer, size_t len, uint16_t type, pbuf* p, pbuf_free_custom_fn free_fn,
                          void* payload_mem, size_t capacity);
uint8_t pbuf_free(LwipContext* ctx, pbuf* p);
void pbuf_ref(pbuf* p);
uint16_t pbuf_clen(const pbuf* p);
void pbuf_cat(pbuf* head, pbuf* tail);
void pbuf_chain(pbuf* head, pbuf* tail);
err_t pbuf_take(pbuf* p, const void* data, size_t len);
size_t pbuf_copy_partial(const pbuf* p, void* buf, size_t len, size_t offset);
// The chain's bytes (at most tot_len) as a new vector, copied once and not zeroed first;
// fewer than tot_len when the chain holds less.
std::vector<uint8_t> pbuf_bytes(const pbuf* p);
// The same for a chain the caller is about to free: a lone heap buffer that holds exactly
// its data hands its storage over (and is left empty) instead of being copied.
std::vector<uint8_t> pbuf_release_bytes(pbuf* p);
err_t pbuf_copy_partial_pbuf(pbuf* to, const pbuf* from, size_t len, size_t offset);
err_t pbuf_copy(pbuf* to, const pbuf* from);
// One contiguous PBUF_RAM copy of a chain (the chain itself is left alone); none on failure.
pbuf* pbuf_linearize(LwipContext* ctx, const pbuf* p, uint16_t layer = 0);
// 0 on success, 1 on refusal (as the header helpers of the stack expect)
uint8_t pbuf_add_header(pbuf* p, size_t n);
uint8_t pbuf_add_header_force(pbuf* p, size_t n);
uint8_t pbuf_remove_header(pbuf* p, size_t n);
uint8_t pbuf_header(pbuf* p, int32_t n);
void pbuf_realloc(LwipContext* ctx, pbuf* p, size_t new_len);  // shrink only
inline void pbuf_realloc(pbuf* p, size_t new_len) {
  pbuf_realloc(nullptr, p, new_len);
}
uint8_t pbuf_get_at(const pbuf* p, size_t off);
int pbuf_try_get_at(const pbuf* p, size_t off);

// Owning handle of a packet buffer chain.
struct PbufDeleter {
  void operator()(pbuf* p) const;
};
using PbufPtr = std::unique_ptr<pbuf, PbufDeleter>;

// ---------------------------------------------------------------- pools
// Each element is one heap allocation of the pool's element size. A pool has no limit
// unless its owner sets one; an allocation beyond the limit fails like an exhausted heap.
enum memp_t : int {
  MEMP_UDP_PCB = 0,
  MEMP_TCP_PCB,
  MEMP_TCP_PCB_LISTEN,
  MEMP_TCP_SEG,
  MEMP_REASSDATA,
  MEMP_FRAG_PBUF,
  MEMP_SYS_TIMEOUT,
  MEMP_ND6_QUEUE,
  MEMP_IP6_REASSDATA,
  MEMP_PBUF,
  MEMP_PBUF_POOL,
  MEMP_MAX
};
struct memp_desc {
  const char* name;
  size_t size;        // bytes of one element
  size_t used = 0;    // elements handed out
  size_t limit = 0;   // 0: none
  size_t failed = 0;  // allocations refused
};
void* memp_malloc(LwipContext* ctx, int type);
void memp_free(LwipContext* ctx, int type, void* mem);

// One element of an instance pool held for the lifetime of its owner record, so that the
// record counts against the pool however it is released.
struct PoolSlot {
  LwipContext* ctx = nullptr;
  int type = 0;
  void* elem = nullptr;
  PoolSlot() = default;
  PoolSlot(LwipContext* c, int t, void* e) : ctx(c), type(t), elem(e) {}
  PoolSlot(const PoolSlot&) = delete;
  PoolSlot& operator=(const PoolSlot&) = delete;
  PoolSlot(PoolSlot&& o) noexcept : ctx(o.ctx), type(o.type), elem(o.elem) { o.elem = nullptr; }
  PoolSlot& operator=(PoolSlot&& o) noexcept;
  ~PoolSlot();
  // Takes an element of pool `t`; false when the pool is exhausted.
  bool take(LwipContext* c, int t);
  void release();
  explicit operator bool() const { return elem != nullptr; }
};

// ---------------------------------------------------------------- interface
struct netif;
using netif_input_fn = err_t (*)(LwipContext*, pbuf*, netif*);
using netif_output_fn = err_t (*)(LwipContext*, netif*, pbuf*, const ip_addr_t*);

inline constexpr uint8_t NETIF_FLAG_UP = 0x01;
inline constexpr uint8_t NETIF_FLAG_BROADCAST = 0x02;
inline constexpr uint8_t NETIF_FLAG_LINK_UP = 0x04;
inline constexpr uint8_t IP6_ADDR_INVALID = 0x00;
inline constexpr uint8_t IP6_ADDR_TENTATIVE = 0x08;
inline constexpr uint8_t IP6_ADDR_VALID = 0x10;
inline constexpr uint8_t IP6_ADDR_PREFERRED = 0x30;
inline constexpr uint8_t IP6_ADDR_DUPLICATED = 0x40;
inline constexpr size_t LOOP_QUEUE_LIMIT = 32;

struct netif {
  netif* next = nullptr;
  ip_addr_t ip_addr, netmask, gw;
  std::array<ip_addr_t, 3> ip6_addr{};
  std::array<uint8_t, 3> ip6_addr_state{};
  netif_input_fn input = nullptr;
  netif_output_fn output = nullptr;
  netif_output_fn output_ip6 = nullptr;
  uint16_t mtu = 0;
  uint16_t mtu6 = 0;
  uint8_t flags = 0;
  char name[2] = {'l', 'o'};
  uint8_t num = 0;
  uint8_t rs_count = 0;
  std::deque<pbuf*> loop_queue;  // bounded by LOOP_QUEUE_LIMIT
};

// ---------------------------------------------------------------- timeouts
using sys_timeout_handler = void (*)(LwipContext*, void*);
struct sys_timeo {
  uint32_t time;
  sys_timeout_handler h;
  void* arg;
  PoolSlot slot;  // pool SYS_TIMEOUT
};
struct lwip_cyclic_timer_entry {
  uint32_t interval_ms;
  sys_timeout_handler handler;
};

// ---------------------------------------------------------------- UDP
struct udp_pcb;
using udp_recv_fn = void (*)(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* src, uint16_t src_port,
                             const ip_addr_t* dst, uint16_t dst_port);
struct udp_pcb {
  ip_addr_t local_ip, remote_ip;
  uint8_t netif_idx = 0, so_options = 0, tos = 0, ttl = 64;
  udp_pcb* next = nullptr;
  uint8_t flags = 0;
  uint16_t local_port = 0, remote_port = 0;
  udp_recv_fn recv = nullptr;
  void* recv_arg = nullptr;
  PoolSlot slot;  // pool UDP_PCB
};

// ---------------------------------------------------------------- TCP
enum tcp_state : uint32_t {
  CLOSED = 0,
  LISTEN = 1,
  SYN_SENT = 2,
  SYN_PENDING = 3,
  SYN_RCVD = 4,
  ESTABLISHED = 5,
  FIN_WAIT_1 = 6,
  FIN_WAIT_2 = 7,
  CLOSE_WAIT = 8,
  CLOSING = 9,
  LAST_ACK = 10,
  TIME_WAIT = 11,
};
const char* tcp_state_str(tcp_state s);

inline constexpr uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10,
                         TCP_URG = 0x20;
inline constexpr uint16_t TF_ACK_DELAY = 0x01, TF_ACK_NOW = 0x02, TF_INFR = 0x04, TF_CLOSEPEND = 0x08,
                          TF_RXCLOSED = 0x10, TF_FIN = 0x20, TF_NODELAY = 0x40, TF_NAGLEMEMERR = 0x80,
                          TF_RTO = 0x0800;
inline constexpr uint8_t SOF_REUSEADDR = 0x04, SOF_KEEPALIVE = 0x08;

inline constexpr uint32_t TCP_WND = 46720;
inline constexpr uint16_t TCP_MSS_MAX = 1460;
inline constexpr uint16_t TCP_SND_BUF = 23360;
inline constexpr uint16_t TCP_SND_QUEUELEN = 64;
inline constexpr uint32_t TCP_WND_UPDATE_THRESHOLD = 5840;
inline constexpr uint8_t TCP_MAXRTX = 12;
inline constexpr uint8_t TCP_MAXIDLE_PROBES = 12;
inline constexpr uint32_t TCP_SYN_RCVD_TIMEOUT_TICKS = 40;
inline constexpr uint32_t TCP_FIN_WAIT_TIMEOUT_TICKS = 40;
inline constexpr uint32_t TCP_MSL2_TICKS = 240;
inline constexpr uint32_t TCP_KEEPIDLE_DEFAULT = 7200000;
inline constexpr uint32_t TCP_KEEPINTVL_DEFAULT = 75000;
inline constexpr uint32_t TCP_KEEPCNT_DEFAULT = 9;
inline constexpr uint32_t TCP_TMR_INTERVAL = 250;
inline constexpr uint32_t TCP_SLOW_INTERVAL = 500;
// Limits on connections whose handshake is held for the owner's decision.
inline constexpr uint32_t TCP_PENDING_MAX = 1024;
inline constexpr uint32_t TCP_PENDING_TIMEOUT_TICKS = 60;  // 30 s

struct tcp_pcb;
using tcp_probe_fn = err_t (*)(LwipContext*, void* arg, tcp_pcb* newpcb);
using tcp_accept_fn = err_t (*)(LwipContext*, void* arg, tcp_pcb* newpcb, err_t err);
using tcp_establish_fn = void (*)(LwipContext*, void* arg, tcp_pcb* pcb);
using tcp_recv_fn = err_t (*)(LwipContext*, void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
using tcp_sent_fn = err_t (*)(void* arg, tcp_pcb* pcb, uint16_t len);
using tcp_err_fn = void (*)(void* arg, err_t err);
using tcp_poll_fn = err_t (*)(void* arg, tcp_pcb* pcb);

inline constexpr uint8_t TF_SEG_OPTS_MSS = 0x01, TF_SEG_DATA_CHECKSUMMED = 0x04;

// A queued segment: its buffer chain holds the TCP header (at `tcphdr`, in the first buffer)
// followed by the payload, in as many buffers as writing produced. Copied data lives in heap
// buffers; data written by reference stays in the writer's memory behind reference buffers.
struct tcp_seg {
  PbufPtr p;
  uint32_t seqno = 0;          // host order, also in the header
  uint16_t len = 0;            // payload bytes
  uint16_t oversize_left = 0;  // spare bytes at the end of the last buffer
  uint16_t chksum = 0;         // one's-complement sum of the payload
  uint8_t chksum_swapped = 0;  // the sum is byte-swapped (an odd number of bytes was summed)
  uint8_t flags = 0;           // TF_SEG_*
  uint8_t* tcphdr = nullptr;
  PoolSlot slot;  // pool TCP_SEG
  uint8_t hdr_flags() const { return tcphdr[13]; }
  size_t hdrlen() const { return size_t(tcphdr[12] >> 4) * 4; }
  uint32_t tcplen() const { return len + ((hdr_flags() & (TCP_SYN | TCP_FIN)) ? 1 : 0); }
};

// Out-of-sequence data is held in pool buffers, so it counts against the instance's pools
// and is what the pool-exhaustion relief releases.
struct tcp_ooseg {
  uint32_t seqno;
  PbufPtr p;  // none for a FIN without data
  uint32_t len;
  bool fin;
  PoolSlot slot;  // pool TCP_SEG
  uint32_t end() const { return seqno + len + (fin ? 1 : 0); }
};

struct tcp_pcb {
  ip_addr_t local_ip, remote_ip;
  uint8_t netif_idx = 0, so_options = 0, tos = 0, ttl = 64;
  tcp_pcb* next = nullptr;
  void* callback_arg = nullptr;
  tcp_state state = CLOSED;
  uint8_t prio = 64;
  uint16_t local_port = 0, remote_port = 0;
  uint16_t flags = 0;
  uint8_t polltmr = 0, pollinterval = 0, last_timer = 0;
  uint32_t tmr = 0;  // activity time in tcp_ticks
  // receiver
  uint32_t rcv_nxt = 0, rcv_wnd = TCP_WND, rcv_ann_wnd = TCP_WND, rcv_ann_right_edge = 0;
  // timers
  int16_t rtime = -1;
  uint16_t mss = 536;
  uint32_t rttest = 0, rtseq = 0;
  int16_t sa = 0, sv = 6, rto = 6;
  uint8_t nrtx = 0, dupacks = 0;
  uint32_t lastack = 0, cwnd = 1, ssthresh = TCP_SND_BUF, rto_end = 0;
  // sender
  uint32_t snd_nxt = 0, snd_wl1 = 0, snd_wl2 = 0, snd_lbb = 0;
  uint32_t snd_wnd = 0, snd_wnd_max = 0;
  uint32_t snd_buf = TCP_SND_BUF;
  uint16_t snd_queuelen = 0;  // buffers on the unsent and unacknowledged lists
  uint16_t unsent_oversize = 0;
  uint32_t bytes_acked = 0;
  tavo::async::Fifo<tcp_seg> unsent, unacked;
  std::vector<tcp_ooseg> ooseq;
  uint32_t ooseq_tick = 0;  // tcp_ticks when the oldest out-of-sequence data arrived
  pbuf* refused_data = nullptr;
  tcp_pcb* listener = nullptr;
  tcp_sent_fn sent = nullptr;
  tcp_recv_fn recv = nullptr;
  tcp_poll_fn poll = nullptr;
  tcp_err_fn errf = nullptr;
  uint32_t keep_idle = TCP_KEEPIDLE_DEFAULT;
  uint8_t persist_cnt = 0, persist_backoff = 0, persist_probe = 0, keep_cnt_sent = 0;
  tcp_establish_fn establish = nullptr;
  // listener-only slots
  tcp_accept_fn accept = nullptr;
  tcp_probe_fn probe = nullptr;
  PoolSlot slot;  // pool TCP_PCB (TCP_PCB_LISTEN for listeners)
};

// ---------------------------------------------------------------- IPv4 reassembly
// One reassembly table, either private to an instance or shared by several instances
// (see `LwipContext::reass`). Thread-safe. A datagram under reassembly is a record of
// the `REASSDATA` pool of the instance that saw its first fragment, and its fragments are
// the input buffers themselves (IP header removed), held without copying.
class Ip4Reassembly {
 public:
  explicit Ip4Reassembly(size_t max_pbufs = 10, uint32_t max_age_ms = 15000)
      : max_pbufs_(max_pbufs), max_age_ms_(max_age_ms) {}
  ~Ip4Reassembly();
  Ip4Reassembly(const Ip4Reassembly&) = delete;
  Ip4Reassembly& operator=(const Ip4Reassembly&) = delete;

  // Takes one fragment (a whole IPv4 packet with a 20-byte header) and consumes its buffer.
  // Returns the reassembled datagram (IPv4 header included) when this fragment completed it.
  std::vector<uint8_t> add(LwipContext* ctx, pbuf* p, uint32_t now_ms);
  // Drops datagrams older than the age limit; returns the first fragments (with
  // header) of the expired datagrams whose first fragment had arrived.
  std::vector<std::vector<uint8_t>> expire(uint32_t now_ms);
  // Drops the datagrams whose records came from `ctx` (that instance is going away).
  void release(LwipContext* ctx);
  size_t datagrams() const;
  size_t pbufs() const;

 private:
  struct Frag {
    uint16_t start, end;
    PbufPtr p;  // the fragment's data
  };
  struct Datagram {
    PoolSlot slot;  // pool REASSDATA
    std::array<uint8_t, 20> hdr{};
    bool have_first = false, have_last = false;
    uint32_t total = 0;
    uint32_t born = 0;
    size_t pbufs = 0;
    std::vector<Frag> frags;  // ordered by start, never overlapping
  };
  void drop_locked(std::deque<Datagram>::iterator it);
  mutable std::mutex mu_;
  std::deque<Datagram> list_;  // oldest first
  size_t count_ = 0;
  size_t max_pbufs_;
  uint32_t max_age_ms_;
};
void ip_reass_release(LwipContext* ctx);

// ---------------------------------------------------------------- IPv6 reassembly (per instance)
struct Ip6ReassDatagram {
  uint32_t id;
  ip_addr_t src, dst;
  std::vector<uint8_t>
      first_hdr;  // IPv6 header and extension headers before the Fragment header, first fragment
  uint8_t nexth = 0;
  bool have_first = false, have_last = false;
  uint32_t total = 0;
  uint8_t timer = 60;
  struct Frag {
    uint32_t start, end;
    PbufPtr p;  // the input buffer, headers removed: the fragment's data
  };
  std::vector<Frag> frags;
  size_t pbufs = 0;
  PoolSlot slot;  // pool IP6_REASSDATA
};

// ---------------------------------------------------------------- ND6
inline constexpr uint8_t ND6_NO_ENTRY = 0, ND6_INCOMPLETE = 1, ND6_REACHABLE = 2, ND6_STALE = 3,
                         ND6_DELAY = 4, ND6_PROBE = 5;
inline constexpr size_t ND6_NUM_NEIGHBORS = 10, ND6_NUM_DESTINATIONS = 10, ND6_NUM_PREFIXES = 5,
                        ND6_NUM_ROUTERS = 3;
inline constexpr uint8_t ND6_MAX_MULTICAST_SOLICIT = 3, ND6_MAX_UNICAST_SOLICIT = 3;
inline constexpr uint32_t ND6_DELAY_FIRST_PROBE_TICKS = 5;

struct nd6_neighbor_cache_entry {
  ip_addr_t next_hop_address;  // IPv6, with zone
  netif* nif = nullptr;
  std::array<uint8_t, 16> lladdr{};
  uint8_t lladdr_len = 0;
  uint8_t state = ND6_NO_ENTRY;
  uint8_t isrouter = 0;
  // reachable: ms left; stale: ticks; delay: ticks left; incomplete and probe: probes sent
  uint32_t counter = 0;
};
struct nd6_destination_cache_entry {
  ip_addr_t destination_addr;  // none (type V6, all zero) when free
  ip_addr_t next_hop_addr;
  uint16_t pmtu = 0;
  uint32_t age = 0;
};
struct nd6_prefix_list_entry {
  ip_addr_t prefix;
  netif* nif = nullptr;             // none when free
  uint32_t invalidation_timer = 0;  // s
};
struct nd6_router_list_entry {
  nd6_neighbor_cache_entry* neighbor_entry = nullptr;  // none when free
  uint32_t invalidation_timer = 0;                     // s
  uint8_t flags = 0;
};

struct nd6_state {
  uint32_t reachable_time = 30000;
  uint32_t retrans_timer = 1000;
  uint8_t rs_reduction = 0;
  uint8_t queued_count = 0;  // packets waiting for resolution: the tunnel never queues any
  uint8_t cached_destination_index = 0;
  std::array<nd6_neighbor_cache_entry, ND6_NUM_NEIGHBORS> neighbors{};
  std::array<nd6_destination_cache_entry, ND6_NUM_DESTINATIONS> destinations{};
  std::array<nd6_prefix_list_entry, ND6_NUM_PREFIXES> prefixes{};
  std::array<nd6_router_list_entry, ND6_NUM_ROUTERS> routers{};
  bool dad_probed[3] = {false, false, false};
};

// ---------------------------------------------------------------- instance context
struct tcp_input_state {
  const uint8_t* hdr = nullptr;
  size_t hdrlen = 0;
  uint16_t src_port = 0, dst_port = 0;
  uint32_t seqno = 0, ackno = 0;
  uint16_t wnd = 0;
  uint8_t flags = 0;
  uint32_t tcplen = 0;
  uint8_t recv_flags = 0;
  uint32_t recv_acked = 0;
  pbuf* recv_data = nullptr;  // data to deliver
  bool recv_fin = false;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  bool input_pcb_freed = false;  // the pcb under input was abandoned by a callback
};
inline constexpr uint8_t TF_RESET = 0x08, TF_CLOSED = 0x10, TF_GOT_FIN = 0x20;

struct ip_current {
  netif* current_netif = nullptr;
  const uint8_t* hdr4 = nullptr;
  const uint8_t* hdr6 = nullptr;
  uint16_t hdr_len = 0;
  size_t pkt_len = 0;  // length of the whole packet the headers belong to
  ip_addr_t src, dst;
  uint8_t hop_limit = 0;
};

struct LwipContext {
  void* instance = nullptr;
  netif nif;  // the instance's one interface
  netif* netif_list = nullptr;
  ip_current ip_data;

  // TCP
  tcp_pcb* tcp_input_pcb = nullptr;
  uint32_t tcp_ticks = 0;
  uint8_t tcp_active_pcbs_changed = 0;
  tcp_pcb* bound_pcbs = nullptr;
  tcp_pcb* listen_pcbs = nullptr;
  tcp_pcb* active_pcbs = nullptr;
  tcp_pcb* tw_pcbs = nullptr;
  tcp_pcb* pending_pcbs = nullptr;
  uint32_t pending_count = 0;
  uint8_t tcp_timer = 0;
  uint8_t tcp_timer_ctr = 0;
  uint32_t iss = 6510;
  tcp_input_state in;
  bool tcp_timer_active = false;

  // UDP
  udp_pcb* udp_pcbs = nullptr;

  // timeouts, earliest first
  std::deque<sys_timeo> next_timeout;
  uint32_t current_timeout_due_time = 0;
  bool pbuf_free_ooseq_pending = false;
  uint8_t cyclic_missing = 0;  // cyclic timers (bit per table entry) waiting for a record

  uint8_t netif_num = 0;

  // pools, in type order
  std::array<memp_desc, MEMP_MAX> pools;

  // IPv4
  uint16_t ip_id = 0;
  std::shared_ptr<Ip4Reassembly> reass;  // private table unless the owner shares one
  // When set, a datagram completed by reassembly is handed to this function instead of
  // being processed here, so the owner can dispatch it like any whole packet (fragments of
  // one datagram may reach different instances). Returns true when it took the datagram.
  std::function<bool(std::vector<uint8_t>&&)> reassembled_sink;

  // IPv6
  std::deque<Ip6ReassDatagram> reassdatagrams6;
  size_t ip6_reass_pbufcount = 0;
  uint8_t ip6_reass_depth = 0;  // >0 while a reassembled packet is being input
  nd6_state nd6;

  // clock (ms, wraps); a test may replace it
  std::function<uint32_t()> clock;
  // output text of argument checks (standard output unless replaced)
  std::function<void(const char*)> diag;
};

// process-wide
void lwip_init();
LwipContext* lwip_ctx_new(void* instance);
void lwip_ctx_free(LwipContext* ctx);
uint32_t sys_now(LwipContext* ctx);
uint32_t lwip_rand();
void lwip_diag(LwipContext* ctx, const char* text);

// interface
err_t ip_input(LwipContext* ctx, pbuf* p, netif* inp);
void netif_set_addr(LwipContext* ctx, netif* n, const ip_addr_t& ip, const ip_addr_t& mask,
                    const ip_addr_t& gw);
void netif_ip6_addr_set(LwipContext* ctx, netif* n, int idx, const ip_addr_t& addr);
void netif_ip6_addr_set_state(LwipContext* ctx, netif* n, int idx, uint8_t state);
int netif_get_ip6_addr_match(const netif* n, const ip_addr_t& addr);
err_t netif_loop_output(LwipContext* ctx, netif* n, pbuf* p);
netif* netif_get_by_index(LwipContext* ctx, uint8_t idx);
// Withdraws the interface's addresses (telling TCP and UDP), takes it down and unlinks it.
void netif_remove(LwipContext* ctx, netif* n);
inline uint8_t netif_get_index(const netif* n) {
  return static_cast<uint8_t>(n->num + 1);
}

// timeouts
void sys_timeouts_init(LwipContext* ctx);
// false when no timeout record could be had (the timeout is then not scheduled)
bool sys_timeout(LwipContext* ctx, uint32_t msecs, sys_timeout_handler h, void* arg);
void sys_untimeout(LwipContext* ctx, sys_timeout_handler h, void* arg);
void sys_check_timeouts(LwipContext* ctx);
// ms until the next timeout is due (0 when one is due now), or UINT32_MAX when none
uint32_t sys_timeouts_sleeptime(LwipContext* ctx);

// checksums
uint16_t inet_chksum(const void* data, size_t len);
uint32_t lwip_chksum_sum(const void* data, size_t len, uint32_t acc = 0);
// copies len bytes and returns their folded sum (not inverted)
uint32_t lwip_chksum_copy(void* dst, const void* src, size_t len);
// inverted checksum over a whole chain, whatever the lengths of its buffers
uint16_t inet_chksum_pbuf(const pbuf* p);
uint16_t ip_chksum_pseudo(const uint8_t* data, size_t len, uint8_t proto, const ip_addr_t& src,
                          const ip_addr_t& dst);
inline uint16_t lwip_htons(uint16_t v) {
  return static_cast<uint16_t>((v << 8) | (v >> 8));
}
inline uint32_t lwip_htonl(uint32_t v) {
  return __builtin_bswap32(v);
}

// IP
err_t ip4_input(LwipContext* ctx, pbuf* p, netif* inp);
err_t ip6_input(LwipContext* ctx, pbuf* p, netif* inp);
err_t ip4_output_if_src(LwipContext* ctx, pbuf* p, const ip_addr_t* src, const ip_addr_t* dst, uint8_t ttl,
                        uint8_t tos, uint8_t proto, netif* n);
err_t ip6_output_if_src(LwipContext* ctx, pbuf* p, const ip_addr_t* src, const ip_addr_t* dst, uint8_t hl,
                        uint8_t tc, uint8_t nexth, netif* n);
err_t ip_output_if_src(LwipContext* ctx, pbuf* p, const ip_addr_t* src, const ip_addr_t* dst, uint8_t ttl,
                       uint8_t tos, uint8_t proto, netif* n);
netif* ip_route(LwipContext* ctx, const ip_addr_t* src, const ip_addr_t* dst);
const ip_addr_t* ip6_select_source_address(const netif* n, const ip_addr_t& dst);
bool ip4_addr_isbroadcast(const ip_addr_t& a, const netif* n);
void icmp_dest_unreach(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code);
void icmp_time_exceeded(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code);
void icmp6_dest_unreach(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code);
void icmp6_param_problem(LwipContext* ctx, const uint8_t* pkt, size_t len, uint8_t code, uint32_t pointer);
void ip_reass_tmr(LwipContext* ctx, void*);
void ip6_reass_tmr(LwipContext* ctx, void*);
void nd6_tmr(LwipContext* ctx, void*);
void nd6_input(LwipContext* ctx, pbuf* p, netif* inp);
uint16_t nd6_get_destination_mtu(LwipContext* ctx, const ip_addr_t& dst, const netif* n);
void nd6_reachability_hint(LwipContext* ctx, const ip_addr_t& addr);
void nd6_cleanup_netif(LwipContext* ctx, netif* n);
// Neighbour and destination cache look-ups; -1 when absent. Nothing on the tunnel creates
// destination entries by itself; `nd6_new_destination_cache_entry` lets an owner that knows
// a path (or a test) add one, which Packet Too Big and Redirect messages then update.
int nd6_find_neighbor_cache_entry(LwipContext* ctx, const ip_addr_t& addr);
int nd6_find_destination_cache_entry(LwipContext* ctx, const ip_addr_t& addr);
int nd6_new_destination_cache_entry(LwipContext* ctx, const ip_addr_t& dst, const ip_addr_t& next_hop);

// UDP
void udp_init();
udp_pcb* udp_new(LwipContext* ctx);
err_t udp_bind(LwipContext* ctx, udp_pcb* pcb, const ip_addr_t* ip, uint16_t port);
void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* arg);
void udp_remove(LwipContext* ctx, udp_pcb* pcb);
err_t udp_sendto(LwipContext* ctx, udp_pcb* pcb, pbuf* p, const ip_addr_t* dst, uint16_t dst_port,
                 const ip_addr_t* src, uint16_t src_port);
err_t udp_sendto_if_src(LwipContext* ctx, udp_pcb* pcb, pbuf* p, const ip_addr_t* dst, uint16_t dst_port,
                        netif* n, bool have_chksum, uint16_t chksum, const ip_addr_t* src);
void udp_input(LwipContext* ctx, pbuf* p, netif* inp);
void udp_netif_ip_addr_changed(LwipContext* ctx, const ip_addr_t& old_addr, const ip_addr_t& new_addr);

// TCP
void tcp_init();
tcp_pcb* tcp_new(LwipContext* ctx);
err_t tcp_bind(LwipContext* ctx, tcp_pcb* pcb, const ip_addr_t* ip, uint16_t port);
tcp_pcb* tcp_listen_with_backlog_and_err(LwipContext* ctx, tcp_pcb* pcb, uint8_t backlog, err_t* err);
void tcp_arg(tcp_pcb* pcb, void* arg);
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn f);
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn f);
void tcp_err(tcp_pcb* pcb, tcp_err_fn f);
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn f, uint8_t interval);
void tcp_accept(tcp_pcb* pcb, tcp_accept_fn f);
void tcp_set_probe(tcp_pcb* pcb, tcp_probe_fn f);
void tcp_set_establish(tcp_pcb* pcb, tcp_establish_fn f);
void tcp_nagle_disable(tcp_pcb* pcb);
err_t tcp_pending_accept(LwipContext* ctx, tcp_pcb* pcb);
err_t tcp_pending_reject(LwipContext* ctx, tcp_pcb* pcb, uint8_t reason);
err_t tcp_close(LwipContext* ctx, tcp_pcb* pcb);
err_t tcp_shutdown(LwipContext* ctx, tcp_pcb* pcb, int shut_rx, int shut_tx);
void tcp_abandon(LwipContext* ctx, tcp_pcb* pcb, int reset);
void tcp_abort(LwipContext* ctx, tcp_pcb* pcb);
void tcp_recved(LwipContext* ctx, tcp_pcb* pcb, uint32_t len);
err_t tcp_write(LwipContext* ctx, tcp_pcb* pcb, const void* data, uint16_t len, uint8_t apiflags);
err_t tcp_output(LwipContext* ctx, tcp_pcb* pcb);
err_t tcp_split_unsent_seg(LwipContext* ctx, tcp_pcb* pcb, uint16_t split);
uint32_t tcp_sndbuf(const tcp_pcb* pcb);
void tcp_input(LwipContext* ctx, pbuf* p, netif* inp);
void tcp_tmr(LwipContext* ctx);
void tcp_timer_needed(LwipContext* ctx);
void tcp_free_ooseq(LwipContext* ctx, tcp_pcb* pcb);
void tcp_netif_ip_addr_changed(LwipContext* ctx, const ip_addr_t& old_addr, const ip_addr_t& new_addr);
void tcp_rst(LwipContext* ctx, const tcp_pcb* pcb, uint32_t seqno, uint32_t ackno, const ip_addr_t& local,
             const ip_addr_t& remote, uint16_t local_port, uint16_t remote_port);
inline constexpr uint8_t TCP_WRITE_FLAG_COPY = 0x01;
inline constexpr uint8_t TCP_WRITE_FLAG_MORE = 0x02;

// internal helpers shared by the stack's source files
void tcp_pcb_free_all(LwipContext* ctx);

}  // namespace corvel::lwip

// Instance context, packet buffers, interface, checksums and the timeout service.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/dataplane/netstack/stack.hpp"
#include "lib/io/inet_checksum.hpp"

namespace corvel::lwip {

// ---------------------------------------------------------------- addresses
ip_addr_t ip_addr_t::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Only the first four address bytes are set here, and the V4 branches of is_any and operator==
  // look at no others.
  ip_addr_t r;
  r.addr[0] = a;
  r.addr[1] = b;
  r.addr[2] = c;
  r.addr[3] = d;
  r.type = IPADDR_TYPE_V4;
  return r;
}
ip_addr_t ip_addr_t::v4_bytes(const uint8_t* p) {
  return v4(p[0], p[1], p[2], p[3]);
}
ip_addr_t ip_addr_t::v6_bytes(const uint8_t* p, uint8_t zone) {
  ip_addr_t r;
  std::memcpy(r.addr.data(), p, 16);
  r.zone = zone;
  r.type = IPADDR_TYPE_V6;
  return r;
}
ip_addr_t ip_addr_t::any_type() {
  ip_addr_t r;
  r.type = IPADDR_TYPE_ANY;
  return r;
}
bool ip_addr_t::is_any() const {
  // An address of the ANY type is tested over 16 bytes, like a V6 one; only V4 stops after four.
  size_t n = type == IPADDR_TYPE_V4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (addr[i]) return false;
  return true;
}
bool ip_addr_t::is_multicast() const {
  if (type == IPADDR_TYPE_V4) return (addr[0] & 0xF0) == 0xE0;
  if (type == IPADDR_TYPE_V6) return addr[0] == 0xFF;
  return false;
}
bool ip_addr_t::is_linklocal6() const {
  // This is fe80::/10: the second byte counts only by its top two bits, so fe80 to febf match and
  // fec0 does not.
  return type == IPADDR_TYPE_V6 && addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80;
}
uint32_t ip_addr_t::v4_host() const {
  return (uint32_t(addr[0]) << 24) | (uint32_t(addr[1]) << 16) | (uint32_t(addr[2]) << 8) | addr[3];
}
bool ip_addr_t::operator==(const ip_addr_t& o) const {
  if (type != o.type) return false;
  if (type == IPADDR_TYPE_V4) return std::memcmp(addr.data(), o.addr.data(), 4) == 0;
  // The zone is part of a V6 address here, so the same link-local bytes in two zones compare
  // unequal. Two ANY addresses fall through to the last line and are equal whatever their bytes.
  if (type == IPADDR_TYPE_V6) return addr == o.addr && zone == o.zone;
  return true;
}

// ---------------------------------------------------------------- diagnostics
void lwip_diag(LwipContext* ctx, const char* text) {
  if (ctx && ctx->diag) {
    ctx->diag(text);
    return;
  }
  std::fputs(text, stdout);
}

// ---------------------------------------------------------------- pools
static const memp_desc kPools[MEMP_MAX] = {
    {"UDP_PCB", 88},       {"TCP_PCB", 264},     {"TCP_PCB_LISTEN", 96}, {"TCP_SEG", 32},
    {"REASSDATA", 40},     {"FRAG_PBUF", 40},    {"SYS_TIMEOUT", 32},    {"ND6_QUEUE", 16},
    {"IP6_REASSDATA", 88}, {"PBUF_REF/ROM", 24}, {"PBUF_POOL", 1560},
};

// Hands out a zeroed heap block and counts it against the pool's limit. Without a context there is
// neither limit nor count, so the block has to be given back with a null context too, or another
// allocation's count would drop.
void* memp_malloc(LwipContext* ctx, int type) {
  if (type < 0 || type >= MEMP_MAX) {
    lwip_diag(ctx, "memp_malloc: type < MEMP_MAX");
    return nullptr;
  }
  if (!ctx) return std::calloc(1, (kPools[type].size + 7) & ~size_t(7));
  memp_desc& d = ctx->pools[type];
  // A limit of 0 means the pool is unbounded. With limit 4 and used 4 the call fails and only the
  // failure counter moves.
  if (d.limit && d.used >= d.limit) {
    ++d.failed;
    return nullptr;
  }
  void* m = std::calloc(1, (d.size + 7) & ~size_t(7));
  if (!m) {
    ++d.failed;
    return nullptr;
  }
  ++d.used;
  return m;
}

void memp_free(LwipContext* ctx, int type, void* mem) {
  if (type < 0 || type >= MEMP_MAX) {
    lwip_diag(ctx, "memp_free: type < MEMP_MAX");
    return;
  }
  if (!mem) return;
  // The check for a nonzero count keeps it from wrapping below 0.
  if (ctx && ctx->pools[type].used) --ctx->pools[type].used;
  std::free(mem);
}

PoolSlot::~PoolSlot() {
  release();
}

PoolSlot& PoolSlot::operator=(PoolSlot&& o) noexcept {
  if (this != &o) {
    // The slot gives back its own element first, then takes over the other's. Clearing the other's
    // pointer leaves one owner, so the element is freed once.
    release();
    ctx = o.ctx;
    type = o.type;
    elem = o.elem;
    o.elem = nullptr;
  }
  return *this;
}

// Any element already held goes back before the new one is requested, so a slot can be refilled
// even when its pool is at the limit. On failure the slot is left empty.
bool PoolSlot::take(LwipContext* c, int t) {
  release();
  ctx = c;
  type = t;
  elem = memp_malloc(c, t);
  return elem != nullptr;
}

void PoolSlot::release() {
  if (elem) memp_free(ctx, type, elem);
  elem = nullptr;
}

// ---------------------------------------------------------------- pbufs
static size_t align8(size_t v) {
  return (v + 7) & ~size_t(7);
}

pbuf* pbuf_alloc(LwipContext* ctx, uint16_t layer, size_t length, uint16_t type) {
  // The cap is 131070 bytes, twice the 16-bit maximum, so lengths always fit the 32-bit length
  // fields.
  if (length > 0xFFFF + 0xFFFFu) return nullptr;
  switch (type) {
    case PBUF_ROM:
    case PBUF_REF:
      return pbuf_alloc_reference(ctx, nullptr, length, type);
    case PBUF_RAM: {
      // One heap block: the header, the aligned header room and the aligned data (cleared).
      const size_t head = align8(sizeof(pbuf));
      // Header room is rounded up to 8 so that the payload starts aligned: a layer of 14 gives 16
      // bytes of room.
      size_t room = align8(layer);
      const size_t cap = room + align8(length);
      void* block = ::operator new(head + cap);
      auto* p = new (block) pbuf;
      // Tells pbuf_release_one that header and data share this block, which then needs an explicit
      // destructor call and one raw delete.
      p->in_block = true;
      p->base = static_cast<uint8_t*>(block) + head;
      p->cap = cap;
      std::memset(p->base, 0, cap);
      p->payload_ptr = p->base + room;
      p->tot_len_ = p->len_ = static_cast<uint32_t>(length);
      p->type_internal = PBUF_TYPE_FLAG_DATA_FOLLOWS | PBUF_ALLOC_HEAP;
      return p;
    }
    case PBUF_POOL: {
      pbuf *head = nullptr, *last = nullptr;
      size_t remaining = length;
      size_t room = align8(layer);
      // Room that fills the whole first buffer would leave no space for data there, and the
      // subtraction below would reach zero or wrap.
      if (room >= PBUF_POOL_BUFSIZE) return nullptr;
      do {
        void* elem = memp_malloc(ctx, MEMP_PBUF_POOL);
        if (!elem) {
          // Asks the next sys_check_timeouts run to drop queued out-of-order TCP data, which may
          // return buffers to the pool. The part of the chain built so far is freed, so the caller
          // gets the whole length or nothing.
          if (ctx) ctx->pbuf_free_ooseq_pending = true;
          pbuf_free(ctx, head);
          return nullptr;
        }
        auto* q = new pbuf;
        q->pool_elem = elem;
        q->owner = ctx;
        // the element is a header followed by the payload area; the data lives in the latter
        q->base = static_cast<uint8_t*>(elem) + (kPools[MEMP_PBUF_POOL].size - PBUF_POOL_BUFSIZE);
        q->cap = PBUF_POOL_BUFSIZE;
        size_t here = std::min(remaining, PBUF_POOL_BUFSIZE - room);
        q->payload_ptr = q->base + room;
        q->len_ = static_cast<uint32_t>(here);
        // Each buffer records the bytes from itself to the end of the chain, so the first one
        // carries the packet's full length and the last one has equal len and tot_len.
        q->tot_len_ = static_cast<uint32_t>(remaining);
        q->type_internal = PBUF_TYPE_FLAG_DATA_FOLLOWS | PBUF_ALLOC_POOL;
        if (last)
          last->next = q;
        else
          head = q;
        last = q;
        remaining -= here;
        // Only the first buffer reserves header room; the later ones are filled from their start.
        // The loop tests at the end, so a length of 0 still gives one empty buffer.
        room = 0;
      } while (remaining > 0);
      return head;
    }
    default:
      return nullptr;
  }
}

// Wraps memory owned by someone else without copying it, so the data must stay in place for as
// long as the buffer is used.
pbuf* pbuf_alloc_reference(LwipContext* ctx, const void* data, size_t len, uint16_t type) {
  if (type != PBUF_REF && type != PBUF_ROM) return nullptr;
  void* elem = memp_malloc(ctx, MEMP_PBUF);
  if (!elem) return nullptr;
  auto* p = new pbuf;
  // The element stores nothing here; holding it makes the buffer count against the MEMP_PBUF
  // limit.
  p->pool_elem = elem;
  p->owner = ctx;
  p->payload_ptr = static_cast<uint8_t*>(const_cast<void*>(data));
  p->tot_len_ = p->len_ = static_cast<uint32_t>(len);
  p->type_internal = static_cast<uint8_t>(type & 0xFF) == PBUF_REF ? static_cast<uint8_t>(PBUF_REF)
                                                                   : static_cast<uint8_t>(PBUF_ROM);
  // The low four bits name the allocation source, and pbuf_release_one reads them to pick the pool
  // the element returns to.
  p->type_internal = static_cast<uint8_t>((p->type_internal & 0xF0) | PBUF_ALLOC_POOL_REF);
  return p;
}

// Sets up a header supplied by the caller over the caller's memory. Neither is freed by this code:
// the last pbuf_free calls free_fn, which has to dispose of both as needed. A null payload_mem
// leaves the payload pointer null.
pbuf* pbuf_alloced_custom(uint16_t layer, size_t len, uint16_t type, pbuf* p, pbuf_free_custom_fn free_fn,
                          void* payload_mem, size_t capacity) {
  if (!p) return nullptr;
  size_t room = align8(layer);
  if (capacity < room + len) return nullptr;
  p->next = nullptr;
  p->base = static_cast<uint8_t*>(payload_mem);
  p->cap = capacity;
  p->payload_ptr = payload_mem ? p->base + room : nullptr;
  p->tot_len_ = p->len_ = static_cast<uint32_t>(len);
  p->type_internal =
      static_cast<uint8_t>(type == PBUF_RAM || type == PBUF_POOL ? PBUF_TYPE_FLAG_DATA_FOLLOWS : 0);
  p->flags = PBUF_FLAG_IS_CUSTOM;
  p->ref = 1;
  p->if_idx = 0;
  p->custom_free = free_fn;
  return p;
}

// Takes over the vector's storage without a copy. The payload starts at the base, so there is no
// header room: pbuf_add_header fails until pbuf_remove_header has moved the payload forward.
pbuf* pbuf_adopt(std::vector<uint8_t>&& data) {
  if (data.size() > 0xFFFF + 0xFFFFu) return nullptr;
  auto* p = new pbuf;
  const size_t length = data.size();
  p->store = std::move(data);
  p->base = p->store.data();
  p->cap = p->store.size();
  p->payload_ptr = p->base;
  p->tot_len_ = p->len_ = static_cast<uint32_t>(length);
  p->type_internal = PBUF_TYPE_FLAG_DATA_FOLLOWS | PBUF_ALLOC_HEAP;
  return p;
}

pbuf* pbuf_from(const uint8_t* data, size_t len, uint16_t layer) {
  pbuf* p = pbuf_alloc(nullptr, layer, len, PBUF_RAM);
  if (p && len) std::memcpy(p->payload(), data, len);
  return p;
}

static void pbuf_release_one(LwipContext* ctx, pbuf* p) {
  if (p->flags & PBUF_FLAG_IS_CUSTOM) {
    if (p->custom_free) p->custom_free(ctx, p);
    return;
  }
  if (p->pool_elem) {
    int type = (p->type_internal & 0x0F) == PBUF_ALLOC_POOL ? MEMP_PBUF_POOL : MEMP_PBUF;
    // The element goes back to the context it was taken from, not to the one passed in, so the
    // pool's count stays right even when the caller frees with a null context.
    memp_free(p->owner, type, p->pool_elem);
  }
  if (p->in_block) {
    p->~pbuf();
    ::operator delete(p);
    return;
  }
  delete p;
}

// Drops one reference and walks on only while buffers are actually freed. For a chain with counts
// 1, 2, 1 the first is freed, the second falls to 1 and the walk stops there, returning 1: the
// remaining holder still owns the second and third.
uint8_t pbuf_free(LwipContext* ctx, pbuf* p) {
  uint8_t count = 0;
  while (p) {
    if (p->ref > 1) {
      --p->ref;
      break;
    }
    pbuf* next = p->next;
    pbuf_release_one(ctx, p);
    ++count;
    p = next;
  }
  return count;
}

void PbufDeleter::operator()(pbuf* p) const {
  pbuf_free(p ? p->owner : nullptr, p);
}

void pbuf_ref(pbuf* p) {
  // The count stops at 255 instead of wrapping to 0.
  if (p && p->ref < 0xFF) ++p->ref;
}

uint16_t pbuf_clen(const pbuf* p) {
  uint16_t n = 0;
  for (; p; p = p->next) ++n;
  return n;
}

// Appends t and takes over the caller's reference to it, so the caller must not free t afterwards.
// Each buffer of h grows by t's total: totals 100 and 60 become 120 and 80 when t holds 20 bytes.
void pbuf_cat(pbuf* h, pbuf* t) {
  if (!h || !t) {
    lwip_diag(nullptr, "(h != NULL) && (t != NULL) (programmer violates API)");
    return;
  }
  pbuf* p = h;
  for (; p->next; p = p->next) p->tot_len_ += t->tot_len_;
  p->tot_len_ += t->tot_len_;
  p->next = t;
}

void pbuf_chain(pbuf* h, pbuf* t) {
  pbuf_cat(h, t);
  // Unlike pbuf_cat, the caller keeps its own reference to t and still has to free it.
  if (h && t) pbuf_ref(t);
}

// Overwrites the payload from its start and leaves all lengths as they are. Data that does not fit
// is refused before a byte is written.
err_t pbuf_take(pbuf* p, const void* data, size_t len) {
  if (!p) {
    lwip_diag(nullptr, "pbuf_take: invalid buf");
    return ERR_ARG;
  }
  if (!data) {
    lwip_diag(nullptr, "pbuf_take: invalid dataptr");
    return ERR_ARG;
  }
  if (len == 0) return ERR_OK;
  if (p->tot_len() < len) {
    lwip_diag(nullptr, "pbuf_take: buf not large enough");
    return ERR_MEM;
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  for (pbuf* q = p; q && len; q = q->next) {
    size_t n = std::min(len, q->len());
    if (n) std::memcpy(q->payload(), src, n);
    src += n;
    len -= n;
  }
  return ERR_OK;
}

std::vector<uint8_t> pbuf_bytes(const pbuf* p) {
  std::vector<uint8_t> v;
  if (!p) return v;
  // The total length bounds the copy, so in a queue of packets only the first packet's bytes are
  // taken.
  size_t left = p->tot_len();
  v.reserve(left);
  for (const pbuf* q = p; q && left; q = q->next) {
    const size_t n = std::min(left, size_t(q->len()));
    v.insert(v.end(), q->payload(), q->payload() + n);
    left -= n;
  }
  return v;
}

// Gives the bytes away without a copy when that cannot be noticed elsewhere: a single, unshared,
// vector-backed buffer whose payload is still the whole vector. After a header was removed, or for
// a chain, the bytes are copied and p is unchanged. In both cases the caller still has to free p.
std::vector<uint8_t> pbuf_release_bytes(pbuf* p) {
  if (p && !p->next && p->ref == 1 && !(p->flags & PBUF_FLAG_IS_CUSTOM) && !p->pool_elem && !p->store.empty() &&
      p->payload() == p->store.data() && p->len() == p->store.size() && p->tot_len() == p->len()) {
    std::vector<uint8_t> v = std::move(p->store);
    p->store.clear();
    p->base = nullptr;
    p->cap = 0;
    p->payload_ptr = nullptr;
    p->len_ = p->tot_len_ = 0;
    return v;
  }
  return pbuf_bytes(p);
}

// Returns the number of bytes copied, which is less than len when the chain ends first. With
// buffers of 100 and 50, offset 120 and len 40, the first is skipped, the offset becomes 20 and 30
// bytes are copied.
size_t pbuf_copy_partial(const pbuf* p, void* buf, size_t len, size_t offset) {
  if (!p) {
    lwip_diag(nullptr, "pbuf_copy_partial: invalid buf");
    return 0;
  }
  if (!buf) {
    lwip_diag(nullptr, "pbuf_copy_partial: invalid dataptr");
    return 0;
  }
  uint8_t* dst = static_cast<uint8_t*>(buf);
  size_t copied = 0;
  for (const pbuf* q = p; q && len; q = q->next) {
    if (offset >= q->len()) {
      offset -= q->len();
      continue;
    }
    size_t n = std::min(len, q->len() - offset);
    std::memcpy(dst + copied, q->payload() + offset, n);
    copied += n;
    len -= n;
    offset = 0;
  }
  return copied;
}

// Copies from the start of the source; the offset applies to the target only. All checks on sizes
// and queues come before the first write.
err_t pbuf_copy_partial_pbuf(pbuf* to, const pbuf* from, size_t len, size_t offset) {
  if (!to || !from) {
    lwip_diag(nullptr, !from ? "p_from != NULL" : "p_to != NULL");
    return ERR_ARG;
  }
  if (from->tot_len() < len) {
    lwip_diag(nullptr, "pbuf_copy_partial_pbuf: copy_len bigger than source");
    return ERR_ARG;
  }
  // Testing the offset first keeps the subtraction from wrapping when the offset lies past the
  // target's end.
  if (to->tot_len() < offset || to->tot_len() - offset < len) {
    lwip_diag(nullptr, "pbuf_copy_partial_pbuf: target not big enough");
    return ERR_ARG;
  }
  // a buffer whose length equals its total length ends a packet: anything after it
  // belongs to another packet of a queue
  for (const pbuf* q = from; q && q->next; q = q->next)
    if (q->len() == q->tot_len()) {
      lwip_diag(nullptr, "pbuf_copy_partial_pbuf() does not allow packet queues!");
      return ERR_VAL;
    }
  for (const pbuf* q = to; q && q->next; q = q->next)
    if (q->len() == q->tot_len()) {
      lwip_diag(nullptr, "pbuf_copy_partial_pbuf() does not allow packet queues!");
      return ERR_VAL;
    }
  pbuf* t = to;
  while (t && offset >= t->len()) {
    offset -= t->len();
    t = t->next;
  }
  const pbuf* f = from;
  size_t foff = 0;
  while (len) {
    if (!f) {
      lwip_diag(nullptr, "p_from != NULL");
      return ERR_ARG;
    }
    if (!t) {
      lwip_diag(nullptr, "p_to != NULL");
      return ERR_ARG;
    }
    // Each round copies up to the nearest of three ends: the request, the source buffer or the
    // target buffer. An empty buffer gives n = 0, and the steps below still move past it, so the
    // loop goes on.
    size_t n = std::min({len, f->len() - foff, t->len() - offset});
    if (n) std::memcpy(t->payload() + offset, f->payload() + foff, n);
    len -= n;
    foff += n;
    offset += n;
    if (foff >= f->len()) f = f->next, foff = 0;
    if (offset >= t->len()) t = t->next, offset = 0;
  }
  return ERR_OK;
}

err_t pbuf_copy(pbuf* to, const pbuf* from) {
  if (!from) {
    lwip_diag(nullptr, "pbuf_copy: invalid source");
    return ERR_ARG;
  }
  return pbuf_copy_partial_pbuf(to, from, from->tot_len(), 0);
}

// Copies the whole packet into one heap buffer, leaving the source with its owner.
pbuf* pbuf_linearize(LwipContext* ctx, const pbuf* p, uint16_t layer) {
  if (!p) return nullptr;
  pbuf* q = pbuf_alloc(ctx, layer, p->tot_len(), PBUF_RAM);
  if (!q) return nullptr;
  pbuf_copy_partial(p, q->payload(), p->tot_len(), 0);
  // The copy must not inherit the custom flag: pbuf_release_one would then look for a custom
  // callback instead of freeing the block.
  q->flags = static_cast<uint8_t>(p->flags & ~PBUF_FLAG_IS_CUSTOM);
  q->if_idx = p->if_idx;
  return q;
}

// Moves the payload start back by n bytes; returns 0 on success and 1 on refusal, with the buffer
// untouched. Where the base is known, the room in front is checked. For referenced memory it is
// not, so a forced call relies on the caller knowing that n bytes lie before the payload.
static uint8_t add_header_impl(pbuf* p, size_t n, bool force) {
  if (!p || n >= 65536) return 1;
  if (n == 0) return 0;
  if (p->tot_len_ + n > 0xFFFFFFFFu - 1) return 1;
  if (p->type_internal & PBUF_TYPE_FLAG_DATA_FOLLOWS || ((p->flags & PBUF_FLAG_IS_CUSTOM) && p->base)) {
    if (!p->base || size_t(p->payload_ptr - p->base) < n) return 1;
  } else if (!force) {
    return 1;
  }
  p->payload_ptr -= n;
  p->len_ += static_cast<uint32_t>(n);
  p->tot_len_ += static_cast<uint32_t>(n);
  return 0;
}

uint8_t pbuf_add_header(pbuf* p, size_t n) {
  return add_header_impl(p, n, false);
}
uint8_t pbuf_add_header_force(pbuf* p, size_t n) {
  return add_header_impl(p, n, true);
}

// Works within the first buffer only: a header that spans two buffers is refused even if the chain
// is long enough. The bytes stay in memory, so pbuf_add_header can uncover them again.
uint8_t pbuf_remove_header(pbuf* p, size_t n) {
  if (!p) return 1;
  if (n > p->len()) {
    lwip_diag(nullptr, "increment_magnitude <= p->len");
    return 1;
  }
  p->payload_ptr += n;
  p->len_ -= static_cast<uint32_t>(n);
  p->tot_len_ -= static_cast<uint32_t>(n);
  return 0;
}

uint8_t pbuf_header(pbuf* p, int32_t n) {
  // Widening before the negation keeps the lowest int32_t value from overflowing.
  return n < 0 ? pbuf_remove_header(p, size_t(-int64_t(n))) : pbuf_add_header(p, size_t(n));
}

// Only shortens; a length at or above the total is ignored. For buffers of 100, 100 and 50 cut to
// 150, the first total becomes 150, the second buffer keeps 50 bytes with total 50, and the third
// is freed.
void pbuf_realloc(LwipContext* ctx, pbuf* p, size_t new_len) {
  if (!p || new_len >= p->tot_len()) return;
  size_t shrink = p->tot_len() - new_len;
  pbuf* q = p;
  size_t rem = new_len;
  while (rem > q->len() && q->next) {
    rem -= q->len();
    q->tot_len_ -= static_cast<uint32_t>(shrink);
    q = q->next;
  }
  q->len_ = static_cast<uint32_t>(rem);
  q->tot_len_ = static_cast<uint32_t>(rem);
  if (q->next) {
    pbuf_free(ctx, q->next);
    q->next = nullptr;
  }
}

static const pbuf* pbuf_skip(const pbuf* p, size_t off, size_t* rest) {
  while (p && off >= p->len()) {
    off -= p->len();
    p = p->next;
  }
  *rest = off;
  return p;
}

// Returns 0 past the end, the same as a real zero byte; pbuf_try_get_at tells them apart with -1.
uint8_t pbuf_get_at(const pbuf* p, size_t off) {
  int v = pbuf_try_get_at(p, off);
  return v < 0 ? 0 : static_cast<uint8_t>(v);
}
int pbuf_try_get_at(const pbuf* p, size_t off) {
  size_t rest = 0;
  const pbuf* q = pbuf_skip(p, off, &rest);
  return q ? q->payload()[rest] : -1;
}

// ---------------------------------------------------------------- checksums
uint32_t lwip_chksum_sum(const void* data, size_t len, uint32_t acc) {
  return tavo::io::ones_sum({static_cast<const uint8_t*>(data), len}, acc);
}

uint32_t lwip_chksum_copy(void* dst, const void* src, size_t len) {
  if (len) std::memcpy(dst, src, len);
  return lwip_chksum_sum(dst, len);
}

// Sums the chain as if it were contiguous. After a buffer of odd length the folded sum is
// byte-swapped, because the next byte belongs to the other half of a 16-bit word. Lengths 3, 5 and
// 4 swap twice, so the sum ends in its normal order.
uint16_t inet_chksum_pbuf(const pbuf* p) {
  uint32_t acc = 0;
  bool swapped = false;
  for (; p; p = p->next) {
    acc += lwip_chksum_sum(p->payload(), p->len());
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    if (p->len() % 2) {
      // the next buffer starts in the other byte lane
      acc = ((acc & 0xFF) << 8) | (acc >> 8);
      swapped = !swapped;
    }
  }
  // An odd number of odd-length buffers leaves the sum swapped, so it is turned back before the
  // complement.
  if (swapped) acc = ((acc & 0xFF) << 8) | (acc >> 8);
  return static_cast<uint16_t>(~acc & 0xFFFF);
}

uint16_t inet_chksum(const void* data, size_t len) {
  return static_cast<uint16_t>(~lwip_chksum_sum(data, len) & 0xFFFF);
}

uint16_t ip_chksum_pseudo(const uint8_t* data, size_t len, uint8_t proto, const ip_addr_t& src,
                          const ip_addr_t& dst) {
  uint32_t acc = 0;
  // The source decides the size for both addresses, so they must be of the same family.
  size_t alen = src.is_v6() ? 16 : 4;
  acc = lwip_chksum_sum(src.addr.data(), alen, acc);
  acc = lwip_chksum_sum(dst.addr.data(), alen, acc);
  acc += proto;
  // The length is added as two 16-bit halves, so 0x10005 contributes 5 + 1.
  acc += static_cast<uint32_t>(len & 0xFFFF) + static_cast<uint32_t>(len >> 16);
  acc = lwip_chksum_sum(data, len, acc);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc & 0xFFFF);
}

// ---------------------------------------------------------------- clock and random
uint32_t sys_now(LwipContext* ctx) {
  if (ctx && ctx->clock) return ctx->clock();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The millisecond count wraps after about 49.7 days, which is why the timeout code compares
  // times through signed differences.
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

uint32_t lwip_rand() {
  return arc4random();
}

// ---------------------------------------------------------------- interface
static err_t netif_null_output(LwipContext*, netif*, pbuf*, const ip_addr_t*) {
  return ERR_IF;
}

void netif_set_addr(LwipContext* ctx, netif* n, const ip_addr_t& ip, const ip_addr_t& mask,
                    const ip_addr_t& gw) {
  if (!(n->ip_addr == ip)) {
    // TCP and UDP are told of the change while the interface still has the old address, and get
    // both values.
    tcp_netif_ip_addr_changed(ctx, n->ip_addr, ip);
    udp_netif_ip_addr_changed(ctx, n->ip_addr, ip);
    n->ip_addr = ip;
  }
  n->netmask = mask;
  n->gw = gw;
}

void netif_ip6_addr_set(LwipContext*, netif* n, int idx, const ip_addr_t& addr) {
  if (idx < 0 || idx >= 3) return;
  n->ip6_addr[idx] = addr;
}

void netif_ip6_addr_set_state(LwipContext* ctx, netif* n, int idx, uint8_t state) {
  if (idx < 0 || idx >= 3) return;
  uint8_t old = n->ip6_addr_state[idx];
  if (old == state) return;
  // Only leaving the valid state is announced to TCP and UDP, with an unset V6 address as the new
  // one. Moves between other states just update the field.
  if ((old & IP6_ADDR_VALID) && !(state & IP6_ADDR_VALID)) {
    ip_addr_t any;
    any.type = IPADDR_TYPE_V6;
    tcp_netif_ip_addr_changed(ctx, n->ip6_addr[idx], any);
    udp_netif_ip_addr_changed(ctx, n->ip6_addr[idx], any);
  }
  n->ip6_addr_state[idx] = state;
}

void netif_remove(LwipContext* ctx, netif* n) {
  if (!n) return;
  ip_addr_t none4 = ip_addr_t::v4(0, 0, 0, 0);
  // Clearing the address goes through the normal change path, so TCP and UDP hear of it before the
  // interface leaves the list.
  netif_set_addr(ctx, n, none4, none4, none4);
  for (int i = 0; i < 3; ++i)
    if (n->ip6_addr_state[i] & IP6_ADDR_VALID) netif_ip6_addr_set_state(ctx, n, i, IP6_ADDR_INVALID);
  if (n->flags & NETIF_FLAG_UP) {
    n->flags = static_cast<uint8_t>(n->flags & ~NETIF_FLAG_UP);
    nd6_cleanup_netif(ctx, n);
  }
  for (netif** pp = &ctx->netif_list; *pp; pp = &(*pp)->next) {
    if (*pp == n) {
      *pp = n->next;
      break;
    }
  }
  n->next = nullptr;
}

int netif_get_ip6_addr_match(const netif* n, const ip_addr_t& addr) {
  // Zone 0 in the query matches on any interface; another zone must be this interface's index. The
  // stored address's own zone is not compared.
  if (addr.zone && addr.zone != netif_get_index(n)) return -1;
  for (int i = 0; i < 3; ++i) {
    if (n->ip6_addr_state[i] == IP6_ADDR_INVALID) continue;
    if (n->ip6_addr[i].addr == addr.addr) return i;
  }
  return -1;
}

netif* netif_get_by_index(LwipContext* ctx, uint8_t idx) {
  if (idx == 0) return nullptr;
  for (netif* n = ctx->netif_list; n; n = nullptr)
    if (n->num + 1 == idx) return n;
  return nullptr;
}

// Queues a copy, so p stays with the caller on success and on failure.
err_t netif_loop_output(LwipContext* ctx, netif* n, pbuf* p) {
  if (!p) return ERR_ARG;
  // Nothing reads the loop queue back; keep it bounded by dropping the oldest.
  pbuf* copy = pbuf_alloc(ctx, 14, p->tot_len(), PBUF_RAM);
  if (!copy) return ERR_MEM;
  err_t e = pbuf_copy(copy, p);
  if (e != ERR_OK) {
    pbuf_free(ctx, copy);
    return e;
  }
  n->loop_queue.push_back(copy);
  while (n->loop_queue.size() > LOOP_QUEUE_LIMIT) {
    pbuf_free(ctx, n->loop_queue.front());
    n->loop_queue.pop_front();
  }
  return ERR_OK;
}

static void netif_init_loopback(LwipContext* ctx) {
  netif* n = &ctx->nif;
  n->ip6_addr.fill(ip_addr_t{});
  for (auto& a : n->ip6_addr) a.type = IPADDR_TYPE_V6;
  n->ip6_addr_state.fill(0);
  n->flags = 0;
  n->output = netif_null_output;
  n->output_ip6 = netif_null_output;
  n->mtu = 0;
  n->rs_count = 3;
  n->input = ip_input;
  n->num = ctx->netif_num;
  // The name, final output functions and list entry come after this, so the address is set while
  // output still refuses packets with ERR_IF.
  netif_set_addr(ctx, n, ip_addr_t::v4(127, 0, 0, 1), ip_addr_t::v4(255, 0, 0, 0),
                 ip_addr_t::v4(127, 0, 0, 1));
  n->name[0] = 'l';
  n->name[1] = 'o';
  n->output = [](LwipContext* c, netif* nf, pbuf* p, const ip_addr_t*) {
    return netif_loop_output(c, nf, p);
  };
  n->output_ip6 = n->output;
  n->mtu6 = n->mtu;
  if (n->num == 255) n->num = 0;
  ctx->netif_num = n->num == 254 ? 0 : static_cast<uint8_t>(n->num + 1);
  ctx->netif_list = n;
  uint8_t lo6[16] = {};
  lo6[15] = 1;
  n->ip6_addr[0] = ip_addr_t::v6_bytes(lo6);
  n->ip6_addr_state[0] = IP6_ADDR_VALID;
  n->flags |= NETIF_FLAG_LINK_UP;
  n->rs_count = 3;
  n->flags |= NETIF_FLAG_UP;
}

// ---------------------------------------------------------------- context
static std::once_flag g_init_once;

void lwip_init() {
  std::call_once(g_init_once, [] {
    udp_init();
    tcp_init();
  });
}

static const lwip_cyclic_timer_entry kCyclicTimers[] = {
    {TCP_TMR_INTERVAL, nullptr},  // the TCP timer is armed on demand
    {1000, ip_reass_tmr},
    {1000, nd6_tmr},
    {1000, ip6_reass_tmr},
};

// Inserts a timeout due at `due`, after every one due earlier or at the same time.
static bool sys_timeout_abs(LwipContext* ctx, uint32_t due, sys_timeout_handler h, void* arg) {
  // The record's pool slot lives inside the timeout, so erasing the timeout from the queue also
  // returns the record.
  sys_timeo t{due, h, arg, {}};
  if (!t.slot.take(ctx, MEMP_SYS_TIMEOUT)) return false;
  // Finds the first entry due later than this one. The signed difference survives the clock's
  // wrap: an entry at 0xFFFFFFF0 is 32 ms before a due time of 0x10 and stays ahead of it.
  auto it = std::find_if(ctx->next_timeout.begin(), ctx->next_timeout.end(),
                         [&](const sys_timeo& o) { return int32_t(o.time - due) > 0; });
  ctx->next_timeout.insert(it, std::move(t));
  return true;
}

static void lwip_cyclic_timer(LwipContext* ctx, void* arg) {
  const auto* e = static_cast<const lwip_cyclic_timer_entry*>(arg);
  e->handler(ctx, nullptr);
  uint32_t now = sys_now(ctx);
  // Counting from the due time, not from now, keeps the period from drifting. Due at 5000 with an
  // interval of 1000 and run at 5030, the next is 6000; run at 7200, that is already past, so it
  // becomes 8200 and missed rounds are not made up.
  uint32_t next = ctx->current_timeout_due_time + e->interval_ms;
  if (int32_t(next - now) < 0) next = now + e->interval_ms;
  // A cyclic timer that finds no record is re-armed by the next run of the service, so
  // that reassembly and neighbour state keep ageing.
  if (!sys_timeout_abs(ctx, next, lwip_cyclic_timer, arg))
    ctx->cyclic_missing = static_cast<uint8_t>(ctx->cyclic_missing | (1u << (e - kCyclicTimers)));
}

void sys_timeouts_init(LwipContext* ctx) {
  // Starts at 1 because entry 0 has no handler. A timer that gets no record sets its bit in
  // cyclic_missing.
  for (size_t i = 1; i < 4; ++i)
    if (!sys_timeout(ctx, kCyclicTimers[i].interval_ms, lwip_cyclic_timer,
                     const_cast<lwip_cyclic_timer_entry*>(&kCyclicTimers[i])))
      ctx->cyclic_missing = static_cast<uint8_t>(ctx->cyclic_missing | (1u << i));
}

// Returns false when the pool has no record left; nothing is armed then.
bool sys_timeout(LwipContext* ctx, uint32_t msecs, sys_timeout_handler h, void* arg) {
  return sys_timeout_abs(ctx, sys_now(ctx) + msecs, h, arg);
}

void sys_untimeout(LwipContext* ctx, sys_timeout_handler h, void* arg) {
  auto& q = ctx->next_timeout;
  // Removes every pending timeout with this handler and argument, not just the first.
  q.erase(std::remove_if(q.begin(), q.end(), [&](const sys_timeo& t) { return t.h == h && t.arg == arg; }),
          q.end());
}

void sys_check_timeouts(LwipContext* ctx) {
  // The time is read once, so a timeout armed by a handler for later than this moment waits for
  // the next call.
  uint32_t now = sys_now(ctx);
  // timers that could not get a record earlier try again
  for (size_t i = 1; i < 4 && ctx->cyclic_missing; ++i) {
    if (!(ctx->cyclic_missing & (1u << i))) continue;
    if (sys_timeout(ctx, kCyclicTimers[i].interval_ms, lwip_cyclic_timer,
                    const_cast<lwip_cyclic_timer_entry*>(&kCyclicTimers[i])))
      ctx->cyclic_missing = static_cast<uint8_t>(ctx->cyclic_missing & ~(1u << i));
  }
  tcp_timer_needed(ctx);
  for (;;) {
    // Checked again before each timeout, since a handler may have run the buffer pool dry. One
    // request frees the out-of-order data of the first connection that has some, not of all.
    if (ctx->pbuf_free_ooseq_pending) {
      ctx->pbuf_free_ooseq_pending = false;
      for (tcp_pcb* pcb = ctx->active_pcbs; pcb; pcb = pcb->next) {
        if (!pcb->ooseq.empty()) {
          tcp_free_ooseq(ctx, pcb);
          break;
        }
      }
    }
    if (ctx->next_timeout.empty()) return;
    sys_timeo& front = ctx->next_timeout.front();
    if (int32_t(now - front.time) < 0) return;
    // The fields are copied because the reference dies with the pop below. Freeing the record
    // first lets the handler re-arm itself even when the pool is full.
    uint32_t due = front.time;
    sys_timeout_handler h = front.h;
    void* arg = front.arg;
    ctx->next_timeout.pop_front();  // frees the record before its handler runs
    // lwip_cyclic_timer reads this to work out its next due time.
    ctx->current_timeout_due_time = due;
    h(ctx, arg);
  }
}

uint32_t sys_timeouts_sleeptime(LwipContext* ctx) {
  if (ctx->next_timeout.empty()) return UINT32_MAX;
  // A negative difference means the front timeout is overdue and gives 0; an empty queue gives
  // UINT32_MAX.
  int32_t d = int32_t(ctx->next_timeout.front().time - sys_now(ctx));
  return d <= 0 ? 0 : uint32_t(d);
}

LwipContext* lwip_ctx_new(void* instance) {
  auto* ctx = new LwipContext;
  ctx->instance = instance;
  // The pools must be set up before sys_timeouts_init, which takes timeout records from them.
  for (int i = 0; i < MEMP_MAX; ++i) ctx->pools[i] = kPools[i];
  ctx->reass = std::make_shared<Ip4Reassembly>();
  netif_init_loopback(ctx);
  sys_timeouts_init(ctx);
  return ctx;
}

void lwip_ctx_free(LwipContext* ctx) {
  if (!ctx) return;
  tcp_pcb_free_all(ctx);
  while (ctx->udp_pcbs) {
    udp_pcb* u = ctx->udp_pcbs;
    // The list head moves on before the delete, so it never points at a freed entry.
    ctx->udp_pcbs = u->next;
    delete u;
  }
  while (ctx->netif_list) netif_remove(ctx, ctx->netif_list);
  for (auto* p : ctx->nif.loop_queue) pbuf_free(ctx, p);
  ctx->nif.loop_queue.clear();
  // The queued timeouts hold pool slots that point back to this context, so they are released
  // while it still exists.
  ctx->next_timeout.clear();
  ctx->reassdatagrams6.clear();
  ip_reass_release(ctx);
  delete ctx;
}

// A chained packet is consumed here whether or not the flat copy succeeds; a single buffer is
// passed on as it is.
err_t ip_input(LwipContext* ctx, pbuf* p, netif* inp) {
  if (!p) return ERR_VAL;
  if (p->next) {
    // IP and above parse headers in place: give them the packet in one piece
    pbuf* whole = pbuf_linearize(ctx, p);
    pbuf_free(ctx, p);
    if (!whole) return ERR_MEM;
    p = whole;
  }
  // The top four bits of the first byte are the IP version, so 0x60 goes to IPv6. Everything else,
  // an empty packet included, goes to ip4_input.
  if (p->len() >= 1 && (p->payload()[0] >> 4) == 6) return ip6_input(ctx, p, inp);
  return ip4_input(ctx, p, inp);
}

}  // namespace corvel::lwip

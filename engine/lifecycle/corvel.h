/* The tunnel engine's C interface.
 *
 * Every function runs to completion on the calling thread and returns a
 * status: 0 success, 1 invalid argument, 2 creation failed (corvel_new only),
 * 3 not running, 4 apply failed, 5 bind or probe failure, 7 encode failure.
 * After a failure, corvel_last_error gives the text of the handle's last
 * failure. Structured payloads are MessagePack.
 *
 * Lifetimes:
 *  - corvel_last_error: the text is a copy owned by the calling thread and
 *    stays valid until that thread calls corvel_last_error again.
 *  - corvel_auto_selected_nodes: the buffer stays valid until the same thread
 *    calls corvel_auto_selected_nodes on the same handle again, or until
 *    corvel_destroy.
 *  - notify texts and the packets of a receive iterator are valid only during
 *    the callback.
 * Callbacks are called from engine threads and must be safe to call
 * concurrently. A handle must not be used during or after corvel_destroy.
 */
#ifndef CORVEL_H
#define CORVEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CorvelHandle CorvelHandle;

enum {
  CORVEL_OK = 0,
  CORVEL_INVALID_ARGUMENT = 1,
  CORVEL_CREATE_FAILED = 2,
  CORVEL_NOT_RUNNING = 3,
  CORVEL_APPLY_FAILED = 4,
  CORVEL_BIND_OR_PROBE_FAILED = 5,
  CORVEL_ENCODE_FAILED = 7
};

typedef struct CorvelConfig {
  const uint8_t* api_route; /* MessagePack array of Endpoint */
  size_t api_route_len;
  const char* data_dir;   /* UTF-8, NUL-terminated */
  const uint8_t* headers; /* MessagePack map of header name to value */
  size_t headers_len;
} CorvelConfig;

typedef struct BorrowBytes {
  const uint8_t* ptr; /* null ends an iteration */
  size_t len;
} BorrowBytes;

typedef struct BytesIter {
  void* ctx;
  size_t size_hint;
  BorrowBytes (*next)(void* ctx);
} BytesIter;

typedef struct CorvelCallbacks {
  void* ctx;
  void (*notify)(void* ctx, const char* text); /* "kind: message" */
  void (*receive)(void* ctx, BytesIter packets);
} CorvelCallbacks;

typedef struct CorvelAddress {
  uint8_t ipv4[4];
  uint8_t has_ipv4; /* 1: present */
  uint8_t ipv6[16];
  uint8_t has_ipv6;   /* 1: present */
  const uint8_t* dns; /* packed addresses, 4 or 16 bytes each */
  size_t dns_count;
  uint8_t dns_is_ipv6;
} CorvelAddress;

typedef struct CorvelMeshStatus {
  uint8_t state; /* 0 stopped, 1 registering, 2 ready, 3 failed */
  uint32_t ip;   /* mesh IPv4 address when state is 2: 100.64.0.5 is 0x64400005 */
} CorvelMeshStatus;

typedef struct CorvelTrafficStats {
  uint64_t sent;
  uint64_t received;
} CorvelTrafficStats;

typedef struct CorvelBuffer {
  const uint8_t* ptr;
  size_t len;
} CorvelBuffer;

typedef void (*CorvelOutputFn)(void* ctx, const char* text);

int corvel_new(const CorvelConfig* config, const CorvelCallbacks* callbacks, CorvelHandle** out);
int corvel_destroy(CorvelHandle* handle);
int corvel_update_rules(CorvelHandle* handle, const uint8_t* rules, size_t len);
int corvel_probe(CorvelHandle* handle);
int corvel_set_address(CorvelHandle* handle, const CorvelAddress* address);
int corvel_network_context(CorvelHandle* handle, const char* net_type);
int corvel_command(CorvelHandle* handle, const char* command, void* ctx, CorvelOutputFn output);
int corvel_capture(CorvelHandle* handle, const char* url);
int corvel_fproxy_start(CorvelHandle* handle, const uint16_t* port);
int corvel_fproxy_stop(CorvelHandle* handle);
int corvel_fproxy_status(CorvelHandle* handle, uint8_t* out3);
int corvel_mesh_start(CorvelHandle* handle);
int corvel_mesh_stop(CorvelHandle* handle);
int corvel_mesh_status(CorvelHandle* handle, CorvelMeshStatus* out);
int corvel_optimize(CorvelHandle* handle, const uint8_t* payload, size_t len, uint8_t auto_flag);
int corvel_route_next(CorvelHandle* handle, uint8_t* out);
int corvel_direct_addrs(CorvelHandle* handle, const uint8_t* payload, size_t len);
int corvel_auto_selected_nodes(CorvelHandle* handle, CorvelBuffer* out);
int corvel_traffic_stats(CorvelHandle* handle, CorvelTrafficStats* out);
void corvel_input(CorvelHandle* handle, const uint8_t* packet, size_t len);
void corvel_input_batch(CorvelHandle* handle, BytesIter packets);
const char* corvel_last_error(const CorvelHandle* handle);

#ifdef __cplusplus
}
#define CORVEL_STATIC_ASSERT static_assert
#else
#define CORVEL_STATIC_ASSERT _Static_assert
#endif

/* Record layouts (LP64). */
CORVEL_STATIC_ASSERT(sizeof(CorvelConfig) == 40, "CorvelConfig layout");
CORVEL_STATIC_ASSERT(offsetof(CorvelConfig, data_dir) == 16, "CorvelConfig.data_dir");
CORVEL_STATIC_ASSERT(offsetof(CorvelConfig, headers_len) == 32, "CorvelConfig.headers_len");
CORVEL_STATIC_ASSERT(sizeof(BorrowBytes) == 16, "BorrowBytes layout");
CORVEL_STATIC_ASSERT(sizeof(BytesIter) == 24, "BytesIter layout");
CORVEL_STATIC_ASSERT(sizeof(CorvelCallbacks) == 24, "CorvelCallbacks layout");
CORVEL_STATIC_ASSERT(offsetof(CorvelAddress, has_ipv4) == 4, "CorvelAddress.has_ipv4");
CORVEL_STATIC_ASSERT(offsetof(CorvelAddress, ipv6) == 5, "CorvelAddress.ipv6");
CORVEL_STATIC_ASSERT(offsetof(CorvelAddress, has_ipv6) == 21, "CorvelAddress.has_ipv6");
CORVEL_STATIC_ASSERT(offsetof(CorvelAddress, dns) == 24, "CorvelAddress.dns");
CORVEL_STATIC_ASSERT(offsetof(CorvelAddress, dns_count) == 32, "CorvelAddress.dns_count");
CORVEL_STATIC_ASSERT(offsetof(CorvelAddress, dns_is_ipv6) == 40, "CorvelAddress.dns_is_ipv6");
CORVEL_STATIC_ASSERT(sizeof(CorvelAddress) == 48, "CorvelAddress layout");
CORVEL_STATIC_ASSERT(sizeof(CorvelMeshStatus) == 8, "CorvelMeshStatus layout");
CORVEL_STATIC_ASSERT(offsetof(CorvelMeshStatus, ip) == 4, "CorvelMeshStatus.ip");
CORVEL_STATIC_ASSERT(sizeof(CorvelTrafficStats) == 16, "CorvelTrafficStats layout");
CORVEL_STATIC_ASSERT(sizeof(CorvelBuffer) == 16, "CorvelBuffer layout");

#endif /* CORVEL_H */

/* Drives the engine through corvel.h only, from plain C, against the service
 * stand-in on loopback: every status and last-error text of the interface,
 * creation failures, a rules update fetched from the service, and destroy. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/lifecycle/corvel.h"
#include "testing/service/standin_c.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

static void check_error(CorvelHandle* h, int got, int want_status, const char* want_text) {
  const char* e = corvel_last_error(h);
  if (got != want_status) {
    fprintf(stderr, "status %d, want %d (last error: %s)\n", got, want_status, e ? e : "(none)");
    failures++;
  }
  if (want_text == NULL) {
    if (e != NULL) {
      fprintf(stderr, "unexpected last error: %s\n", e);
      failures++;
    }
  } else if (e == NULL || strcmp(e, want_text) != 0) {
    fprintf(stderr, "last error \"%s\", want \"%s\"\n", e ? e : "(none)", want_text);
    failures++;
  }
}

/* Notifications arrive on engine threads. */
struct Notes {
  pthread_mutex_t mu;
  char text[512][256];
  int count;
};

static void on_notify(void* ctx, const char* text) {
  struct Notes* n = (struct Notes*)ctx;
  pthread_mutex_lock(&n->mu);
  if (n->count < 512) {
    strncpy(n->text[n->count], text, 255);
    n->text[n->count][255] = 0;
    n->count++;
  }
  pthread_mutex_unlock(&n->mu);
}

static int has_note(struct Notes* n, const char* prefix) {
  int found = 0;
  pthread_mutex_lock(&n->mu);
  for (int i = 0; i < n->count && !found; i++) {
    if (strncmp(n->text[i], prefix, strlen(prefix)) == 0) found = 1;
  }
  pthread_mutex_unlock(&n->mu);
  return found;
}

static int outputs = 0;
static void on_output(void* ctx, const char* text) {
  (void)ctx;
  (void)text;
  outputs++;
}

/* The lines one console command wrote, joined by newlines. */
struct Lines {
  char text[65536];
  size_t len;
};

static void on_line(void* ctx, const char* text) {
  struct Lines* l = (struct Lines*)ctx;
  size_t n = strlen(text);
  if (l->len + n + 2 >= sizeof l->text) return;
  memcpy(l->text + l->len, text, n);
  l->len += n;
  l->text[l->len++] = '\n';
  l->text[l->len] = 0;
}

static const char* run_command(CorvelHandle* h, const char* line, struct Lines* out) {
  out->len = 0;
  out->text[0] = 0;
  check_error(h, corvel_command(h, line, out, on_line), 0, NULL);
  return out->text;
}

/* MessagePack helpers. */
static const uint8_t kEmptyArray[] = {0x90};

static size_t put_str(uint8_t* out, const char* text) {
  size_t n = strlen(text);
  out[0] = (uint8_t)(0xd9);
  out[1] = (uint8_t)n;
  memcpy(out + 2, text, n);
  return n + 2;
}

/* The header map: the authorization that claims the stand-in's catalogue
 * session, and an entry with an invalid name. */
static size_t make_headers(uint8_t* out) {
  size_t len = 0;
  out[len++] = 0x82;
  len += put_str(out + len, "authorization");
  len += put_str(out + len, tavo_standin_authorization());
  len += put_str(out + len, "b c");
  len += put_str(out + len, "x");
  return len;
}

static const char* kSampleReply =
    "reply: [\"us1@1.1.1.1:443\", \"us2@2.2.2.2:443\"] [\"us1@1.1.1.1:443\", \"us2@2.2.2.2:443\"] 8.8.8.8 "
    "n1.a1.d1.g1.b1.di1.p1";

int main(void) {
  char dir[] = "/tmp/corvel_c_api_XXXXXX";
  if (mkdtemp(dir) == NULL) return 1;
  TavoStandin* standin = tavo_standin_start();
  if (standin == NULL) {
    fprintf(stderr, "stand-in did not start\n");
    return 1;
  }
  uint8_t route[256];
  size_t route_len = tavo_standin_api_route(standin, route, sizeof route);
  CHECK(route_len > 0);

  uint8_t headers[512];
  size_t headers_len = make_headers(headers);
  uint8_t selection[64];
  size_t selection_len = tavo_standin_selection(selection, sizeof selection);
  CHECK(selection_len > 0);

  static struct Notes notes;
  pthread_mutex_init(&notes.mu, NULL);
  CorvelCallbacks cb = {&notes, on_notify, NULL};
  CorvelConfig cfg = {route, route_len, dir, headers, headers_len};
  CorvelHandle* h = (CorvelHandle*)1;

  /* Creation failures never leave a handle. */
  CHECK(corvel_new(&cfg, &cb, NULL) == 1);
  CorvelConfig bad = cfg;
  bad.data_dir = NULL;
  CHECK(corvel_new(&bad, &cb, &h) == 1 && h == NULL);
  bad = cfg;
  bad.api_route = kEmptyArray;
  bad.api_route_len = 1;
  CHECK(corvel_new(&bad, &cb, &h) == 2 && h == NULL);
  bad = cfg;
  bad.headers_len = 0;
  CHECK(corvel_new(&bad, &cb, &h) == 2 && h == NULL);
  bad = cfg;
  bad.api_route = NULL;
  CHECK(corvel_new(&bad, &cb, &h) == 1 && h == NULL);
  CHECK(corvel_new(NULL, &cb, &h) == 1 && h == NULL);

  CHECK(corvel_new(&cfg, &cb, &h) == 0 && h != NULL);
  if (h == NULL || h == (CorvelHandle*)1) return 1;

  /* Null handles and out pointers. */
  CHECK(corvel_update_rules(NULL, NULL, 0) == 1);
  CHECK(corvel_last_error(NULL) == NULL);
  uint8_t fp[3] = {9, 9, 9};
  CHECK(corvel_fproxy_status(NULL, fp) == 1 && fp[0] == 0 && fp[1] == 0 && fp[2] == 0);
  CHECK(corvel_fproxy_status(h, NULL) == 1);
  CHECK(corvel_mesh_status(h, NULL) == 1);
  CHECK(corvel_auto_selected_nodes(h, NULL) == 1);
  CHECK(corvel_traffic_stats(h, NULL) == 1);

  /* Argument errors and their texts. */
  check_error(h, corvel_update_rules(h, NULL, 3), 1, NULL);
  uint16_t zero = 0;
  check_error(h, corvel_fproxy_start(h, &zero), 1, "fproxy_start: port must not be zero");
  /* A null out-pointer touches nothing, not even the last error. */
  check_error(h, corvel_fproxy_start(h, NULL), 1, "fproxy_start: port must not be zero");
  check_error(h, corvel_network_context(h, NULL), 1, "network_context: net_type is null");
  check_error(h, corvel_network_context(h, "\xff\xfe"), 1, "network_context: net_type is not valid utf-8");
  check_error(h, corvel_network_context(h, "wifi"), 0, NULL);
  check_error(h, corvel_command(h, NULL, NULL, on_output), 1, NULL);
  check_error(h, corvel_command(h, "\xc3\x28", NULL, on_output), 1, "command: not valid utf-8");
  check_error(h, corvel_command(h, "   ", NULL, on_output), 0, NULL);
  CHECK(outputs == 0);
  check_error(h, corvel_capture(h, "\xff"), 1, "capture: url is not valid utf-8");
  check_error(h, corvel_capture(h, NULL), 0, NULL);
  const uint8_t map_payload[] = {0x80};
  check_error(h, corvel_direct_addrs(h, map_payload, 1), 1,
              "direct_addrs: malformed payload: invalid type: map, expected a sequence");
  const uint8_t bad_ip[] = {0x93, 0xa8, '1', '0', '.', '0', '.', '0',  '.', '1', 0xa8, '1',
                            '0',  '.',  '0', '.', '0', '.', '2', 0xa3, 'x', 'y', 'z'};
  check_error(h, corvel_direct_addrs(h, bad_ip, sizeof bad_ip), 1,
              "direct_addrs: invalid ip: invalid IP address syntax");
  check_error(h, corvel_direct_addrs(h, kEmptyArray, 1), 0, NULL);
  const uint8_t no_service[] = {0x80};
  check_error(h, corvel_optimize(h, no_service, 1, 0), 1,
              "optimize: malformed node select payload: missing field `service`");

  CorvelAddress addr;
  memset(&addr, 0, sizeof addr);
  addr.has_ipv4 = 1;
  addr.dns_is_ipv6 = 1;
  check_error(h, corvel_set_address(h, &addr), 1,
              "set_address: local address of the requested family is missing");
  addr.dns_is_ipv6 = 0;
  addr.dns_count = 2;
  check_error(h, corvel_set_address(h, &addr), 1, "set_address: null dns pointer with non-zero count");

  /* Before any rules: probe fails, auto nodes are the empty reply. */
  check_error(h, corvel_probe(h), 5, "probe: no usable node link");
  CorvelBuffer buf;
  check_error(h, corvel_auto_selected_nodes(h, &buf), 0, NULL);
  CHECK(buf.len == 25 && buf.ptr[0] == 0x83 && buf.ptr[24] == 0x90);

  /* A rules update: nothing cached yet, so the catalogue is fetched from the
   * service ("connect") and the selection projected from it. */
  const uint8_t* rules = selection;
  check_error(h, corvel_update_rules(h, selection, selection_len), 0, NULL);
  CHECK(tavo_standin_route_requests(standin) == 1);
  CHECK(strcmp(tavo_standin_last_reason(standin), "connect") == 0);
  CHECK(has_note(&notes, kSampleReply));
  CHECK(has_note(&notes, "trace: success"));
  check_error(h, corvel_auto_selected_nodes(h, &buf), 0, NULL);
  CHECK(buf.len > 25);
  uint8_t switched = 9;
  check_error(h, corvel_route_next(h, &switched), 0, NULL);
  CHECK(switched == 1);

  /* No proxy client can carry traffic yet: the probe finds no usable link. */
  check_error(h, corvel_probe(h), 5, "probe: no usable node link");

  /* The console reads the applied rules, overrides a scope and rebuilds. */
  struct Lines lines;
  CHECK(strstr(run_command(h, "rule", &lines), "local: [\"us1@1.1.1.1:443\", \"us2@2.2.2.2:443\"]\n") !=
        NULL);
  CHECK(strstr(lines.text, "rules not applied yet") == NULL);
  run_command(h, "override local HK JP", &lines);
  /* The rebuild's own timing lines, logged on the engine runtime, come between. */
  const char* rebuilding = strstr(lines.text, "rebuilding...");
  CHECK(rebuilding != NULL);
  const char* timed = rebuilding ? strstr(rebuilding, "start network rebuild") : NULL;
  CHECK(timed != NULL);
  CHECK(timed != NULL && strstr(timed, "network rebuild cost ") != NULL);
  CHECK(timed != NULL && strstr(timed, "] done") != NULL);
  CHECK(strstr(lines.text, "rebuild_cache: rules not applied yet") == NULL);
  CHECK(strstr(run_command(h, "rule", &lines), "local: [\"HK\", \"JP\"]\n") != NULL);
  CHECK(strstr(lines.text, "across: [\"us1@1.1.1.1:443\", \"us2@2.2.2.2:443\"]\n") != NULL);
  CHECK(strstr(run_command(h, "override LOCAL x", &lines), "override target must be local|across|service") !=
        NULL);
  CHECK(strstr(run_command(h, "override service Nope a", &lines), "override service app not found: Nope") !=
        NULL);
  /* This program links the counting allocator: the memory report sees the heap. */
  run_command(h, "mem", &lines);
  CHECK(strstr(lines.text, "core live") != NULL);
  CHECK(strstr(lines.text, "core live       : 0.00M") == NULL);
  /* The rebuild saved the route and DNS state in the background. */
  char saved[256];
  int present = 0;
  for (int i = 0; i < 100 && !present; i++) {
    snprintf(saved, sizeof saved, "%s/fakeip.bin", dir);
    present = access(saved, F_OK) == 0;
    if (!present) usleep(50000);
  }
  CHECK(present);

  /* A payload that selects nothing in the catalogue goes to the service; a
   * reply without x-etag fails the update with 4 and the rules stay. */
  tavo_standin_fail_next_route(standin, 503);
  const uint8_t rules2[] = {0x94, 0xa0, 0xa0, 0xa2, 'J', 'P', 0x80};
  check_error(h, corvel_update_rules(h, rules2, sizeof rules2), 4,
              "update_rules: failed to fetch or apply server rules");
  CHECK(has_note(&notes, "trace: missing x-etag header, status=503"));
  check_error(h, corvel_auto_selected_nodes(h, &buf), 0, NULL);
  CHECK(buf.len > 25);
  /* The first selection again projects from the stored catalogue, even with
   * asking the service. */
  size_t before = tavo_standin_route_requests(standin);
  check_error(h, corvel_update_rules(h, selection, selection_len), 0, NULL);
  CHECK(tavo_standin_route_requests(standin) == before);

  /* Address change: IPv4 with one DNS server. */
  const uint8_t dns4[] = {10, 0, 0, 53};
  addr.has_ipv4 = 1;
  addr.ipv4[0] = 10;
  addr.ipv4[3] = 2;
  addr.dns = dns4;
  addr.dns_count = 1;
  /* The service's nodes change; the address change projects from the stored
   * catalogue and starts a check, which fetches the new "nodes" section and
   * projects again. */
  const char* nodes3[] = {"us3@3.3.3.3:443"};
  tavo_standin_set_nodes(standin, nodes3, 1, "2");
  check_error(h, corvel_set_address(h, &addr), 0, NULL);
  for (int i = 0; i < 600 && !has_note(&notes, "reply: [\"us3@3.3.3.3:443\"]"); i++) usleep(50000);
  CHECK(has_note(&notes, "reply: [\"us3@3.3.3.3:443\"] [\"us3@3.3.3.3:443\"] 8.8.8.8 n2.a1.d1.g1.b1.di1.p1"));
  CHECK(strcmp(tavo_standin_last_reason(standin), "check") == 0);

  uint16_t port = 1080;
  check_error(h, corvel_fproxy_start(h, &port), 0, NULL);
  check_error(h, corvel_fproxy_status(h, fp), 0, NULL);
  CHECK(fp[0] == 1);
  check_error(h, corvel_fproxy_stop(h), 0, NULL);
  CorvelMeshStatus ms;
  check_error(h, corvel_mesh_start(h), 0, NULL);
  check_error(h, corvel_mesh_status(h, &ms), 0, NULL);
  /* Establishing, or already failing: no proxy group carries the mesh channel here. */
  CHECK((ms.state == 1 || ms.state == 3) && ms.ip == 0);
  check_error(h, corvel_mesh_stop(h), 0, NULL);
  check_error(h, corvel_mesh_status(h, &ms), 0, NULL);
  CHECK(ms.state == 0);
  CorvelTrafficStats ts;
  CHECK(corvel_traffic_stats(h, &ts) == 0 && ts.sent == 0);
  corvel_input(h, rules, selection_len);
  corvel_input(h, NULL, 5);
  check_error(h, corvel_command(h, "status", NULL, on_output), 0, NULL);

  CHECK(corvel_destroy(h) == 0);
  CHECK(corvel_destroy(NULL) == 1);
  tavo_standin_stop(standin);

  /* The data files of the catalogue were saved on destroy. */
  char path[256];
  snprintf(path, sizeof path, "%s/catalog.bin", dir);
  CHECK(access(path, F_OK) == 0);

  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c api: all checks passed\n");
  return 0;
}

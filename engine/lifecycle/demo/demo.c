/* Demo: starts the service stand-in, creates an engine through corvel.h
 * against it, applies rules, runs a console command, shows the route check
 * outcome and destroys the engine, printing each step. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/lifecycle/corvel.h"
#include "testing/service/standin_c.h"

/* Raised by on_notify on engine threads and polled by main; volatile makes the wait loop read it
   afresh on each pass. */
static volatile int traces = 0;

/* The text is valid only during the callback, so it is printed here and not kept. A newline is
   added only where the text lacks one. */
static void on_notify(void* ctx, const char* text) {
  (void)ctx;
  if (strncmp(text, "trace: ", 7) == 0) traces++;
  printf("   notify  %s%s", text, text[strlen(text) - 1] == '\n' ? "" : "\n");
}

static void on_output(void* ctx, const char* text) {
  (void)ctx;
  printf("   console %s\n", text);
}

/* Writes a MessagePack str 8: the marker, one length byte, then the text without its NUL.
   "user-agent" becomes d9 0a and 10 bytes, and 12 is returned. The text may be at most 255 bytes
   long, and out needs room for n + 2. */
static size_t put_str(uint8_t* out, const char* text) {
  size_t n = strlen(text);
  out[0] = 0xd9;
  out[1] = (uint8_t)n;
  memcpy(out + 2, text, n);
  return n + 2;
}

/* The engine call runs as the argument for status, so it has finished before the error text is
   read. A null h skips that lookup. */
static int step(const char* what, int status, CorvelHandle* h) {
  const char* e = h ? corvel_last_error(h) : NULL;
  printf("-> %s: status %d%s%s\n", what, status, e ? ", last error: " : "", e ? e : "");
  return status;
}

int main(void) {
  char dir[] = "/tmp/corvel_demo_XXXXXX";
  /* mkdtemp writes the final name over the X characters, so dir has to be a writable array. */
  if (mkdtemp(dir) == NULL) return 1;
  printf("== service stand-in\n");
  TavoStandin* standin = tavo_standin_start();
  if (!standin) {
    printf("stand-in failed to start\n");
    return 1;
  }
  printf("-> listening on 127.0.0.1:%u (HTTP/2, TLS, test root trusted by this process)\n",
         (unsigned)tavo_standin_port(standin));

  uint8_t route[256];
  size_t route_len = tavo_standin_api_route(standin, route, sizeof route);
  /* Headers: user-agent and the authorization that claims the catalogue's session. */
  uint8_t headers[256];
  size_t headers_len = 0;
  /* A MessagePack map of two entries, 0x80 | 2. Another header needs this count raised as well as
     its two strings. */
  headers[headers_len++] = 0x82;
  headers_len += put_str(headers + headers_len, "user-agent");
  headers_len += put_str(headers + headers_len, "corvel-demo");
  headers_len += put_str(headers + headers_len, "authorization");
  headers_len += put_str(headers + headers_len, tavo_standin_authorization());
  CorvelConfig cfg = {route, route_len, dir, headers, headers_len};
  CorvelCallbacks cb = {NULL, on_notify, NULL};
  CorvelHandle* h = NULL;

  printf("== create engine (data dir %s)\n", dir);
  /* NULL instead of h: a failed creation leaves no handle to ask, and h could be read before
     corvel_new sets it, as C does not fix the order of argument evaluation. */
  if (step("corvel_new", corvel_new(&cfg, &cb, &h), NULL) != 0) return 1;

  printf(
      "== apply rules: select option \"US\" (catalogue fetched with route request \"connect\", then "
      "projected)\n");
  uint8_t rules[64];
  size_t rules_len = tavo_standin_selection(rules, sizeof rules);
  step("corvel_update_rules", corvel_update_rules(h, rules, rules_len), h);
  printf("   route requests seen by the service: %zu, last reason: %s\n",
         tavo_standin_route_requests(standin), tavo_standin_last_reason(standin));

  printf("== automatically selected nodes\n");
  /* The bytes stay owned by the engine, so they are printed before the handle is destroyed and are
     not freed here. */
  CorvelBuffer buf;
  step("corvel_auto_selected_nodes", corvel_auto_selected_nodes(h, &buf), h);
  printf("   %zu bytes of MessagePack:", buf.len);
  for (size_t i = 0; i < buf.len; i++) printf(" %02x", buf.ptr[i]);
  printf("\n");

  printf("== the service's nodes change to us3@3.3.3.3:443 (\"nodes\" version n2)\n");
  const char* nodes[] = {"us3@3.3.3.3:443"};
  /* Done before the address change, so that the route check it starts has a new node list to find. */
  tavo_standin_set_nodes(standin, nodes, 1, "2");

  printf("== address change (projects from the stored catalogue, then starts a route check)\n");
  static const uint8_t dns4[] = {10, 0, 0, 53};
  CorvelAddress addr;
  /* Zeroing marks IPv6 as absent and the DNS list as IPv4; only the fields set below count. */
  memset(&addr, 0, sizeof addr);
  addr.ipv4[0] = 10;
  addr.ipv4[3] = 2;
  addr.has_ipv4 = 1;
  addr.dns = dns4;
  /* Counts addresses, not bytes: the four bytes of dns4 are one IPv4 server, 10.0.0.53. */
  addr.dns_count = 1;
  step("corvel_set_address", corvel_set_address(h, &addr), h);
  /* Baseline for the wait below, which ends once there is a second route request and a trace
     beyond this count. It polls every 100 ms, at most 100 times, so after about 10 seconds the
     demo goes on regardless. */
  int before = traces;
  /* The check's outcome arrives as a "trace" notification. */
  for (int i = 0; i < 100 && (tavo_standin_route_requests(standin) < 2 || traces == before); i++)
    usleep(100000);
  printf("   route check outcome: %zu route requests, last reason: %s\n",
         tavo_standin_route_requests(standin), tavo_standin_last_reason(standin));

  printf("== console commands: memory report, applied rules, an override of the local scope\n");
  step("corvel_command \"mem\"", corvel_command(h, "mem", NULL, on_output), h);
  step("corvel_command \"rule\"", corvel_command(h, "rule", NULL, on_output), h);
  /* Run between two "rule" commands, so that the applied rules can be compared before and after. */
  step("corvel_command \"override local HK JP\"", corvel_command(h, "override local HK JP", NULL, on_output),
       h);
  step("corvel_command \"rule\"", corvel_command(h, "rule", NULL, on_output), h);

  printf("== node probe (no node runs here: it reports the failure; the proxy demo probes a real one) and local forward proxy\n");
  step("corvel_probe", corvel_probe(h), h);
  uint16_t socks_port = 1080;
  step("corvel_fproxy_start(1080)", corvel_fproxy_start(h, &socks_port), h);

  printf("== a call with a bad argument\n");
  /* The pointer passed is valid; the port value 0 is the bad argument. */
  uint16_t zero = 0;
  step("corvel_fproxy_start(0)", corvel_fproxy_start(h, &zero), h);

  printf("== destroy\n");
  step("corvel_destroy", corvel_destroy(h), NULL);
  tavo_standin_stop(standin);
  printf("== done\n");
  return 0;
}

/* C entry points of the service stand-in, for C tests and the demo. */
#ifndef TAVO_SERVICE_STANDIN_C_H
#define TAVO_SERVICE_STANDIN_C_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef struct TavoStandin TavoStandin;
/* Starts the stand-in with the sample catalogue (session 99, option "US" with
 * the nodes "us1@1.1.1.1:443" and "us2@2.2.2.2:443" (serials "us1", "us2") for both lanes, app "app"
 * on "US", names under "test" on the across lane, section versions
 * "n1.a1.d1.g1.b1.di1.p1"); this process trusts its root. */
TavoStandin* tavo_standin_start(void);
uint16_t tavo_standin_port(const TavoStandin* s);
/* Number of route requests seen, and the x-route-reason of the last one ("" if none). */
size_t tavo_standin_route_requests(const TavoStandin* s);
const char* tavo_standin_last_reason(const TavoStandin* s);
/* The next route request gets a reply without x-etag with this status. */
void tavo_standin_fail_next_route(TavoStandin* s, int status);
/* Replaces the nodes of option "US" and names the new "nodes" version. */
void tavo_standin_set_nodes(TavoStandin* s, const char* const* nodes, size_t count, const char* version);
void tavo_standin_stop(TavoStandin* s);
/* Writes the rules payload that selects "US" with "app" on "US"; returns its length (0: too small). */
size_t tavo_standin_selection(uint8_t* out, size_t cap);
/* The same with the local lane direct and the across lane on "US" (split routing: the
 * rule texts apply, so names under "test" resolve through the across lane's group). */
size_t tavo_standin_split_selection(uint8_t* out, size_t cap);
/* The authorization header value that claims the sample catalogue's session. */
const char* tavo_standin_authorization(void);
/* Writes a MessagePack api route list with one no_dns endpoint for 127.0.0.1:port, domain "localhost". */
size_t tavo_standin_api_route(const TavoStandin* s, uint8_t* out, size_t cap);
#ifdef __cplusplus
}
#endif
#endif

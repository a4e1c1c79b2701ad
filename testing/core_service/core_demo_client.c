/* A plain C client of libtavo_ffi for the demo: signs a user in against tavo-core-service,
 * runs add_app, set_app_prefs, block_list, favorite_region, then switches to advance mode,
 * selects a foreign and an application region and refreshes the region lists, one after
 * another, and prints each command's result, the selection preferences the core wrote and the
 * requests the stand-in logged meanwhile. Host calls are answered "not implemented" (there is
 * no host here).
 *
 *   core-demo-client LIBRARY PORT REQUEST_LOG
 *
 * The library must trust the stand-in's root (the test build, TAVO_FFI_TEST_ROOT). */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/ffi/tavo_ffi.h"

/* The library's function table, set once in `main` before the client attaches, since `on_reply`
   needs it to free records. */
static const TavoOpTable* T;
/* Guards the result and host call arrays with their counts. `on_reply` fills them and
   `wait_result` empties them, possibly on different threads. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
/* Results that have arrived but not been claimed. The records belong to this program until
   `report` frees them. */
static CommandResultRecord* results[64];
static int result_count;
static uint64_t host_calls[256];
static uint64_t the_client; /* host calls are answered as this client */
static int host_call_count;

/* Picks the function that frees a record of the given kind. `kind` indexes the table unchecked, so
   it must be 0 to 12; `on_reply` rejects other values first. */
static TavoFreeFn free_fn(int32_t kind) {
    TavoFreeFn fns[] = {T->free_kind0, T->free_kind1, T->free_kind2,  T->free_kind3,  T->free_kind4,
                        T->free_kind5, T->free_kind6, T->free_kind7,  T->free_kind8,  T->free_kind9,
                        T->free_kind10, T->free_kind11, T->free_kind12};
    return fns[kind];
}

/* Receives the records the core sends and owns each one of a known kind: it either stores the
   record or frees it before returning. Command results are kept whole, while for a host call only
   the id is noted, to be answered later by `wait_result`. */
static void on_reply(void* ctx, int32_t kind, void* record) {
    (void)ctx;
    if (kind < 0 || kind > 12) return;
    pthread_mutex_lock(&lock);
    if (kind == TAVO_KIND_COMMAND_RESULT && result_count < 64) {
        results[result_count++] = (CommandResultRecord*)record;
        /* Clearing the pointer hands the record over to `results` and skips the free at the end.
           When the array is full the branch isn't taken, and the result is freed unread. */
        record = NULL;
    } else if (kind == TAVO_KIND_HOST_CALL && host_call_count < 256) {
        host_calls[host_call_count++] = ((HostCallRecord*)record)->call_id;
    } else if (kind == 8) {
        /* The mode and the selection preferences the core writes back. */
        const PrefValueRecord* v = &((PrefWriteBackRecord*)record)->value;
        char key[64];
        /* Texts come as pointer and length, so the key is copied into a terminated buffer for
           `strcmp` and `strstr`. Keys longer than 63 bytes are cut. */
        snprintf(key, sizeof key, "%.*s", (int)v->key.len, (const char*)v->key.ptr);
        if (strcmp(key, "mode") == 0) {
            printf("     core wrote mode = %lld\n", (long long)v->int_value);
        } else if (strstr(key, ".select.") != NULL) {
            printf("     core wrote %s =", key);
            if (v->text_value.len > 0) printf(" %.*s", (int)v->text_value.len, (const char*)v->text_value.ptr);
            const TavoText* items = (const TavoText*)v->list_value.ptr;
            for (uint64_t i = 0; i < v->list_value.count; ++i)
                printf(" %.*s", (int)items[i].len, (const char*)items[i].ptr);
            printf("\n");
        }
    }
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&lock);
    /* Freed after the unlock, so the library is not called with the mutex held. */
    if (record) free_fn(kind)(record);
}

/* Wraps a C string without copying it, so the string must live as long as the text is used. NULL
   gives a length of 0. */
static TavoText text(const char* s) {
    TavoText t = {(const uint8_t*)s, s ? strlen(s) : 0};
    return t;
}

static void print_text(const char* label, TavoText t) {
    if (t.len) printf(" %s=\"%.*s\"", label, (int)t.len, (const char*)t.ptr);
}

static const char* outcome_name(uint32_t o) {
    static const char* names[] = {"Done",        "NotSignedIn", "ModeNotSelected", "Busy",
                                  "Unavailable", "Cancelled",   "Failed",          "NotAllowed"};
    /* Codes past the table also print as "Failed", which keeps an unknown outcome from reading
       beyond the array. */
    return o < 8 ? names[o] : "Failed";
}

/* Answers pending host calls and waits for the result of `id` (30 s at most). */
static CommandResultRecord* wait_result(uint64_t id) {
    struct timespec deadline;
    /* The realtime clock is what a condition variable with default attributes measures its
       deadline against. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (host_call_count > 0) {
            uint64_t call = host_calls[--host_call_count];
            HostReplyRecord none = {1, 0, NULL, 0};
            /* The mutex is let go around the call: if the library called `on_reply` from within
               it, that would block on the same mutex. The loop condition reads the count afresh
               afterwards, as new calls may have come in. */
            pthread_mutex_unlock(&lock);
            T->host_reply(the_client, call, &none);
            pthread_mutex_lock(&lock);
        }
        for (int i = 0; i < result_count; ++i) {
            if (results[i]->request_id == id) {
                CommandResultRecord* r = results[i];
                /* Fills the gap with the last entry, as order doesn't matter. With three results
                   and a match at 0, entry 2 moves to 0 and the count becomes 2. */
                results[i] = results[--result_count];
                pthread_mutex_unlock(&lock);
                return r;
            }
        }
        /* The deadline is absolute, so wake-ups for other records don't extend the 30 seconds.
           After each wake-up the host calls are answered first and then the results searched
           again. */
        if (pthread_cond_timedwait(&cond, &lock, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

/* Offset in the request log up to which lines have been printed; it carries over between calls, so
   each command shows only the lines added since the last print. */
static long printed;
static void print_new_requests(const char* log_path) {
    FILE* f = fopen(log_path, "r");
    /* A log that can't be opened is passed over, and the command's result still counts. */
    if (!f) return;
    fseek(f, printed, SEEK_SET);
    char line[4096];
    while (fgets(line, sizeof line, f)) printf("     service saw: %s", line);
    printed = ftell(f);
    fclose(f);
}

/* Waits for one command and prints what came of it. Returns 1 only if the command didn't start (id
   0) or gave no result in time; a result with a failed outcome is printed and returns 0. */
static int report(const char* name, uint64_t id, const char* log_path) {
    if (id == 0) {
        printf("   %s: not started\n", name);
        return 1;
    }
    CommandResultRecord* r = wait_result(id);
    if (!r) {
        printf("   %s: no result\n", name);
        return 1;
    }
    printf("   %s: %s", name, outcome_name(r->outcome));
    print_text("message", r->text2);
    print_text("error", r->text3);
    if (r->outcome != 0) printf(" code=%d", r->code);
    const CommandValueRecord* values = (const CommandValueRecord*)r->values.ptr;
    for (uint64_t i = 0; i < r->values.count; ++i)
        printf(" [%.*s added_at=%llu]", (int)values[i].name.len, (const char*)values[i].name.ptr,
               (unsigned long long)values[i].value);
    printf("\n");
    /* Comes after the last use of `r`, whose texts and values are printed straight from the
       record. Command results are kind 5, the same function `free_fn` would pick. */
    T->free_kind5(r);
    print_new_requests(log_path);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: core-demo-client LIBRARY PORT REQUEST_LOG\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    /* The table is reached through one exported symbol, so nothing else has to be looked up by
       name. */
    TavoZqFn zq = (TavoZqFn)dlsym(lib, "zq");
    T = zq ? zq() : NULL;
    if (!T) return 1;
    AttachRecord attach = {0};
    attach.callback = on_reply;
    uint64_t client = T->tavo_attach(&attach);
    /* Must be set before the first `wait_result`, which answers host calls in this client's name. */
    the_client = client;

    VpnInitConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.inputs.token = text("demo-session");
    cfg.inputs.device_id = text("demo-device");
    cfg.inputs.user_id = 42;
    cfg.inputs.label_auto = text("Auto");
    VpnInitRecord* init = T->vpn_init(client, &cfg);
    if (!init) return 1;
    T->free_init_record(init);
    char base[64];
    /* `base` stays in scope for the whole of `main`, as `text` only points into it. */
    snprintf(base, sizeof base, "https://127.0.0.1:%s", argv[2]);
    TransportConfigRecord transport;
    memset(&transport, 0, sizeof transport);
    transport.custom_base_url = text(base);
    if (T->transport_init(client, &transport) != 1) return 1;

    int failures = 0;
    const char* app = "Telegram";
    /* `report` blocks until the result is there, so a command starts only after the one before it
       has finished or timed out. The order matters to the reader too, since new log lines are
       printed under the command just reported. */
    failures += report("add_app Telegram", T->add_app(client, (const uint8_t*)app, strlen(app)), argv[3]);
    AppPrefsArgs prefs = {1, 0, 1, 1};
    failures += report("set_app_prefs stopped=false discovery=true", T->set_app_prefs(client, &prefs), argv[3]);
    failures += report("block_list", T->block_list(client), argv[3]);
    const char* code = "JP";
    failures += report("favorite_region global JP",
                       T->favorite_region(client, 0, NULL, 0, (const uint8_t*)code, strlen(code), 1), argv[3]);
    SwitchModeArgs mode;
    memset(&mode, 0, sizeof mode);
    mode.mode = 2; /* advance */
    failures += report("switch_mode advance", T->switch_mode(client, &mode), argv[3]);
    SelectArgs sel;
    memset(&sel, 0, sizeof sel);
    sel.scope = 2; /* foreign */
    sel.region_code = text("JP");
    sel.region_name = text("Japan");
    sel.flag56 = 1; /* tell a failure */
    failures += report("select foreign JP", T->select(client, &sel), argv[3]);
    /* `sel` is reused: `flag56` stays 1 from the foreign selection, and only the scope,
       application and region are replaced. */
    sel.scope = 3; /* an application */
    sel.app_name = text(app);
    sel.region_code = text("HK");
    sel.region_name = text("Hong Kong");
    failures += report("select app Telegram HK", T->select(client, &sel), argv[3]);
    failures += report("refresh region lists", T->refresh(client, 0, 0), argv[3]);
    T->transport_detach(client);
    /* The exit code is 1 if at least one command gave no result, whatever the outcomes of the
       others. */
    return failures == 0 ? 0 : 1;
}

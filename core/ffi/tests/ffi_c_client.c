/* A plain C client of libtavo_ffi.so: loads it by path, binds `zq`, attaches a callback,
 * runs operations and frees every record it receives exactly once (AddressSanitizer checks
 * the frees and leaks). Exit code 0 on success. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/ffi/tavo_ffi.h"

/* Ends the process at the first failure, also from inside a callback, and does not depend on
   NDEBUG as assert does. The do-while makes it one statement. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                  \
        }                                                             \
    } while (0)

static const TavoOpTable* T;
/* Guards the counters below. Its address also serves as the callback context, which on_reply
   compares. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static int results_seen;
static int logs_seen;
static uint64_t last_result_id;
static int kinds_seen[13];

static TavoFreeFn free_fn(int32_t kind) {
    switch (kind) {
        case 0: return T->free_kind0;
        case 1: return T->free_kind1;
        case 2: return T->free_kind2;
        case 3: return T->free_kind3;
        case 4: return T->free_kind4;
        case 5: return T->free_kind5;
        case 6: return T->free_kind6;
        case 7: return T->free_kind7;
        case 8: return T->free_kind8;
        case 9: return T->free_kind9;
        case 10: return T->free_kind10;
        case 11: return T->free_kind11;
        default: return T->free_kind12;
    }
}

static void on_reply(void* ctx, int32_t kind, void* record) {
    CHECK(ctx == (void*)&lock);
    /* Must come before kinds_seen is indexed, as the array has 13 slots. */
    CHECK(kind >= 0 && kind <= 12);
    pthread_mutex_lock(&lock);
    kinds_seen[kind]++;
    if (kind == TAVO_KIND_COMMAND_RESULT) {
        results_seen++;
        /* Read while the record is still there; the free at the end of this function ends its
           life. */
        last_result_id = ((CommandResultRecord*)record)->request_id;
    }
    if (kind == TAVO_KIND_LOG) logs_seen++;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&lock);
    /* Freed after unlocking, so the library's free function does not run under the test's mutex. */
    free_fn(kind)(record);
}

static void wait_results(int n) {
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute time, by default on this clock, so one deadline
       covers the whole loop. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&lock);
    /* on_reply broadcasts for every kind of record, so a wake-up does not mean that a result came
       and the count is tested again. */
    while (results_seen < n) {
        if (pthread_cond_timedwait(&cond, &lock, &deadline) != 0) break;
    }
    CHECK(results_seen >= n);
    pthread_mutex_unlock(&lock);
}

int main(void) {
    void* h = dlopen(TAVO_FFI_PATH, RTLD_NOW | RTLD_LOCAL);
    CHECK(h != NULL);
    TavoZqFn zq_fn = (TavoZqFn)dlsym(h, "zq");
    CHECK(zq_fn != NULL);
    CHECK(dlsym(h, "tavo_attach") == NULL); /* nothing else is exported */
    T = zq_fn();
    CHECK(T != NULL);

    AttachRecord attach;
    memset(&attach, 0, sizeof attach);
    attach.callback = on_reply;
    attach.callback_context = &lock;
    uint64_t client = T->tavo_attach(&attach);
    /* The process is fresh, so the first client gets id 1. */
    CHECK(client == 1);

    VpnInitConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    static const char label[] = "Auto";
    cfg.inputs.label_auto.ptr = (const uint8_t*)label;
    /* The length leaves out the terminating zero. The rest of cfg stays zero, so no stored
       preferences are passed. */
    cfg.inputs.label_auto.len = 4;
    VpnInitRecord* init = T->vpn_init(client, &cfg);
    CHECK(init != NULL);
    /* The default state takes its global name from the label in the inputs. */
    CHECK(init->view.global_name.len == 4 && memcmp(init->view.global_name.ptr, "Auto", 4) == 0);
    CHECK(init->presence.connect_status == 0);
    T->free_init_record(init);

    uint64_t a = T->reset_to_defaults(client);
    uint64_t b = T->set_auto_optimize(client, 0);
    /* Request ids are handed out in call order from 1, starting anew in this process. */
    CHECK(a == 1 && b == 2);
    /* Both results must be in before the counts at the end are judged. */
    wait_results(2);
    T->mark_state_ready();

    PrefSpecList* specs = T->pref_specs();
    CHECK(specs != NULL && specs->count == 36);
    /* The list comes from the library's side and has its own free function in the table. */
    T->free_pref_spec_list(specs);

    T->transport_detach(client);
    /* The counters are still read under the lock, since callbacks may have written them on another
       thread. */
    pthread_mutex_lock(&lock);
    CHECK(logs_seen >= 2);
    CHECK(kinds_seen[TAVO_KIND_STATE_PART] >= 1);
    CHECK(kinds_seen[TAVO_KIND_PREF_WRITE_BACK] >= 1); /* autoOptimizeNode false */
    pthread_mutex_unlock(&lock);
    printf("ok\n");
    return 0;
}

// Drives libtavo_ffi.so through its exported table only, as App does.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/ffi/tests/fake_app.hpp"
#include "testing/child/child.hpp"

using namespace fake;

namespace {

// Counts the threads of this process whose kernel name equals name, read from the comm file of
// each entry under /proc/self/task. Answers -1 when the directory cannot be opened, so that a
// check for 0 fails instead of passing by accident. A thread that ends between readdir and the
// open leaves comm empty, which matches no non-empty name. Linux keeps 15 characters of a thread
// name, and "tavo-transport" has 14, so it compares in full.
int count_threads_named(const std::string& name) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == name) ++n;
    }
    closedir(d);
    return n;
}

// The kind is tested before the cast: record is an untyped pointer, and reading it as a LogRecord
// is valid only for that kind. The needle may stand anywhere in the text, so a caller can pass
// just the fixed part of a line.
bool is_log_with(const Received& r, const std::string& needle) {
    return r.kind == TAVO_KIND_LOG && str(static_cast<LogRecord*>(r.record)->text).find(needle) != std::string::npos;
}

// Matches by request id as well as kind, so results of other commands in the same inbox are passed
// over.
bool is_result(const Received& r, uint64_t id) {
    return r.kind == TAVO_KIND_COMMAND_RESULT && static_cast<CommandResultRecord*>(r.record)->request_id == id;
}

// What one case leaves in the library lives as long as the process: the transport context with
// its runtime thread, the client ids counted from 1, and the one domain, whose request ids count
// from 1 and whose persisted state only the first vpn_init loads (a later one updates the inputs
// and ignores the owned values). A case that checks a first attach or a first vpn_init runs
// in this binary started afresh for that case alone.
constexpr const char* kFreshCase = "TAVO_FFI_FRESH_CASE";

// True in the process that runs the case's body. Elsewhere the case runs in a fresh process of
// its own, whose failures it reports, and the answer is false.
bool in_fresh_process() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* running = std::getenv(kFreshCase);
    // The child finds its own case name here and runs the body, which also keeps it from starting
    // another process in turn.
    if (running != nullptr && name == running) return true;
    const auto status =
        tavo::testing::run_role(name, {std::string(kFreshCase) + "=" + name}, std::chrono::seconds(50));
    // EXPECT rather than ASSERT: a fatal assertion needs a void function, and the caller needs the
    // false below in order to skip the body.
    EXPECT_TRUE(status) << name << " did not end within 50 s in its own process";
    if (status) {
        // A failed check in the child gives a non-zero exit code; an abort or a crash ends it by a
        // signal, so WIFEXITED is false. Both count as a failure of this case.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << name << " failed in its own process (wait status " << *status << ")";
    }
    return false;
}

// Detaches a client when the case ends, also when an assertion ended it early: a client left
// attached would get the next case's replies through a callback context that no longer exists.
// Declared after the client's inbox, so that it detaches before the inbox goes.
struct Attached {
    const TavoOpTable* table;
    uint64_t id;
    Attached(const TavoOpTable* t, uint64_t client) : table(t), id(client) {}
    // A copy would detach the same id a second time, and the first time too early, while the
    // original is still in use.
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() {
        // tavo_attach answers 0 when it refuses, so there is no client to detach then.
        if (id != 0) table->transport_detach(id);
    }
};

// Holds the library open for one case. A fatal failure in SetUp makes gtest skip the body, so the
// cases call through t() without a null check. lib is a member and outlives the locals of the
// body, so the table is still there when an Attached detaches in its destructor.
class FfiLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(lib.table(), nullptr) << dlerror(); }
    Library lib;
    const TavoOpTable* t() { return lib.table(); }
};

// The hook that trusts extra roots belongs to the test build only.
TEST(FfiShippedLibrary, CarriesNoTestRootHook) {
    // Opened at its end, so that tellg gives the file size for the buffer.
    std::ifstream f(TAVO_FFI_PATH, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(f.good());
    std::string bytes(static_cast<size_t>(f.tellg()), '\0');
    f.seekg(0);
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read would set the fail bit, so this shows that the whole file is in bytes before
    // its absence of the name means anything.
    ASSERT_TRUE(f.good());
    ASSERT_GT(bytes.size(), 0u);
    EXPECT_EQ(bytes.find("TAVO_FFI_TEST_ROOT"), std::string::npos);
}

TEST_F(FfiLibrary, TableIsCompleteAndSlotsAnswerZeroBeforeAttach) {
    if (!in_fresh_process()) return;
    // Reads the table as a flat array of 65 pointers. This holds only while the struct is made of
    // function pointers alone; a slot added to it needs the bound in the loop raised too.
    const void* const* slots = reinterpret_cast<const void* const*>(t());
    for (int i = 0; i < 65; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_EQ(t()->reserved18(), 0u);
    // Records of equal payload size share one free function.
    EXPECT_EQ(reinterpret_cast<void*>(t()->free_kind1), reinterpret_cast<void*>(t()->free_kind3));
    EXPECT_EQ(reinterpret_cast<void*>(t()->free_kind2), reinterpret_cast<void*>(t()->free_kind10));
    EXPECT_EQ(reinterpret_cast<void*>(t()->free_kind6), reinterpret_cast<void*>(t()->free_kind12));
    EXPECT_EQ(reinterpret_cast<void*>(t()->free_kind8), reinterpret_cast<void*>(t()->free_kind11));

    TransportConfigRecord cfg{};
    // Id 1 is the one the first attach will hand out, so these refusals come from nobody being
    // attached yet and not from an odd id. Refusal is 0 or null, depending on the slot.
    EXPECT_EQ(t()->transport_init(1, &cfg), 0);
    PrefHolder prefs;
    InputsHolder in;
    EXPECT_EQ(vpn_init(t(), 1, prefs, in), nullptr);
    ConnectArgs args{};
    EXPECT_EQ(t()->connect(1, &args), 0u);
    EXPECT_EQ(t()->reset_to_defaults(1), 0u);
    t()->free_kind0(nullptr);  // null frees do nothing
    t()->free_init_record(nullptr);
    // The synchronous endpoint parser works at any time and answers a kind-3 record.
    EndpointListRecord* list = t()->parse_endpoints(0, nullptr, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->request_id, 0u);
    t()->free_kind3(list);
}

TEST_F(FfiLibrary, AttachNumbersClientsAndStartsOneRuntimeThread) {
    if (!in_fresh_process()) return;
    // Two refused forms: no record, and a record with neither callback nor post. Neither may use
    // up an id or start the runtime thread, which the count of 0 and the id 1 of the next attach
    // show.
    EXPECT_EQ(t()->tavo_attach(nullptr), 0u);
    AttachRecord none{};
    EXPECT_EQ(t()->tavo_attach(&none), 0u);
    EXPECT_EQ(count_threads_named("tavo-transport"), 0);
    Inbox a(t()), b(t());
    EXPECT_EQ(attach_callback(t(), &a), 1u);
    // Read straight after the attach with no wait, so the thread must exist and carry its name by
    // the time tavo_attach returns.
    EXPECT_EQ(count_threads_named("tavo-transport"), 1);
    EXPECT_EQ(attach_callback(t(), &b), 2u);
    // The second client shares the running thread; a count of 2 would mean one runtime per client.
    EXPECT_EQ(count_threads_named("tavo-transport"), 1);
    TransportConfigRecord cfg{};
    EXPECT_EQ(t()->transport_init(1, &cfg), 1);  // an inactive client still applies
    // Id 99 was not handed out, so it is refused, unlike client 1, which a newer client has only
    // replaced.
    EXPECT_EQ(t()->transport_init(99, &cfg), 0);
    // Plain detaches are enough here: the checks above are all EXPECT, so none of them can leave
    // the body early while the inboxes are still attached.
    t()->transport_detach(1);
    t()->transport_detach(2);
}

TEST_F(FfiLibrary, PreferenceSchemaListsOwnedThenInputKeys) {
    // Two lists are taken so that one can be freed while the other is still read: each call must
    // allocate its own entries.
    PrefSpecList* a = t()->pref_specs();
    PrefSpecList* b = t()->pref_specs();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->count, 36u);
    EXPECT_NE(a->entries, b->entries);
    EXPECT_EQ(str(a->entries[0].key), "mode");
    EXPECT_EQ(a->entries[0].value_type, 2u);
    EXPECT_EQ(str(a->entries[28].key), "com.tavo.cc/routingFeatures");
    EXPECT_EQ(a->entries[28].value_type, 3u);
    EXPECT_EQ(str(a->entries[29].key), "com.tavo.cc/token");
    EXPECT_EQ(str(a->entries[35].key), "com.tavo.cc/meshEnabled");
    for (uint64_t i = 0; i < a->count; ++i) {
        // Entries 0 to 28 have role 0 and entries 29 to 35 role 1: 29 + 7 = 36. A key added to the
        // first group moves the fixed indexes of this case.
        EXPECT_EQ(a->entries[i].role, i < 29 ? 0u : 1u) << i;
        EXPECT_GE(a->entries[i].value_type, 1u);
        EXPECT_LE(a->entries[i].value_type, 4u);
        if (i >= 11 && i <= 18) EXPECT_EQ(a->entries[i].value_type, 4u) << i;
    }
    t()->free_pref_spec_list(a);
    EXPECT_EQ(str(b->entries[5].key), "global.select.code");  // still intact
    t()->free_pref_spec_list(b);
}

TEST_F(FfiLibrary, VpnInitLoadsDefaultsAndChecksStoredTypes) {
    if (!in_fresh_process()) return;
    Inbox inbox(t());
    uint64_t c = attach_callback(t(), &inbox);
    Attached attached(t(), c);
    {
        PrefHolder bad;
        // A type tag of 5 makes the whole call fail, while a value of a known type that does not
        // suit its key is only ignored, as with "mode" below. The failed call must not count as
        // the first vpn_init, or the stored values in the next one would be ignored.
        bad.add("mode", 5);
        InputsHolder in;
        EXPECT_EQ(vpn_init(t(), c, bad, in), nullptr);
    }
    PrefHolder prefs;
    prefs.add_text("mode", "1");  // wrong type: ignored
    prefs.add_int("com.tavo.cc/appLearnMode", 2);
    // The flat list is read in pairs: a to x, a to y, and "odd" has no partner and is dropped. The
    // later pair wins for the same key, so one pair, a to y, is left.
    prefs.add_list("app.select.code", {"a", "x", "a", "y", "odd"});
    prefs.add_list("cache.region.global", {R"({"code":" hk ","name":"Hong Kong","usable":true})", "not json"});
    prefs.add_list("cache.region.foreign",
                   {R"({"code":"jp","name":"Japan","distance_rank":3,"nodes":[{"type":"vless","addr":"a"}]})"});
    prefs.add(std::string("nullkey"), 4);  // a list value with a null pointer reads as empty
    InputsHolder in;
    in.label = "Automatic";
    VpnInitRecord* r = vpn_init(t(), c, prefs, in);
    ASSERT_NE(r, nullptr);
    // The stored text "1" was ignored, so the mode is the default 0 and not 1.
    EXPECT_EQ(r->view.effective_mode, 0u);  // none
    EXPECT_EQ(str(r->view.global_code), "intelligent");
    // The default code "intelligent" has no region name of its own to show; the label from the
    // inputs stands in for it.
    EXPECT_EQ(str(r->view.global_name), "Automatic");
    EXPECT_EQ(r->view.app_limit, -1);
    EXPECT_EQ(r->view.auto_optimize_node, 1);
    EXPECT_EQ(r->view.paused_until_present, 0);
    EXPECT_EQ(r->view.effective_learn_mode, 2u);
    EXPECT_EQ(r->view.effective_discovery, 0);  // learning mode 2 without a stored discovery flag
    // Fatal, because the next lines read element 0 of the array; with a count of 0 there would be
    // nothing to read.
    ASSERT_EQ(r->view.app_select_codes.count, 1u);
    auto* pairs = static_cast<const StringPairRecord*>(r->view.app_select_codes.ptr);
    EXPECT_EQ(str(pairs[0].name), "a");
    EXPECT_EQ(str(pairs[0].value), "y");
    EXPECT_EQ(r->catalogue.global_regions.count, 0u);  // one bad text empties the list
    ASSERT_EQ(r->catalogue.foreign_regions.count, 1u);
    auto* jp = static_cast<const RegionRecord*>(r->catalogue.foreign_regions.ptr);
    EXPECT_EQ(str(jp->code), "jp");
    // The rank comes with a presence flag, so that a missing rank can be told from a rank of 0.
    EXPECT_EQ(jp->distance_rank_present, 1);
    EXPECT_EQ(jp->distance_rank, 3);
    ASSERT_EQ(jp->node_groups.count, 1u);
    // Nothing was stored for the apps, and an empty list is a null pointer with count 0, so a
    // reader must go by the count before touching ptr.
    EXPECT_EQ(r->catalogue.apps.ptr, nullptr);
    EXPECT_EQ(r->catalogue.apps.count, 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->routing.effective[i], 1);
    EXPECT_EQ(r->routing.server_state, 2u);
    EXPECT_EQ(r->token_present, 0);
    EXPECT_EQ(r->user_id, 0);
    EXPECT_EQ(r->email.ptr, nullptr);
    // The checks above read through pointers inside the record, so it is freed only after the last
    // of them.
    t()->free_init_record(r);
}

TEST_F(FfiLibrary, NamedOperationsCountIdsAndEndWithLogThenResult) {
    if (!in_fresh_process()) return;
    Inbox inbox(t());
    uint64_t c = attach_callback(t(), &inbox);
    Attached attached(t(), c);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), c, prefs, in));

    // Seven calls with arguments that are refused. Each must answer 0 and leave the id counter
    // alone; the id 1 of the first accepted command below proves the second part.
    ConnectArgs bad{};
    bad.source = 7;
    EXPECT_EQ(t()->connect(c, &bad), 0u);
    DisconnectArgs d{};
    d.reason = 8;
    EXPECT_EQ(t()->disconnect(c, &d), 0u);
    SwitchModeArgs sm{};
    EXPECT_EQ(t()->switch_mode(c, &sm), 0u);
    AppPrefsArgs ap{};
    EXPECT_EQ(t()->set_app_prefs(c, &ap), 0u);
    EXPECT_EQ(t()->refresh(c, 9, 0), 0u);
    RoutingFeaturesArg rf{2, {4, 1, 1, 1}};
    EXPECT_EQ(t()->routing_apply_server(c, &rf), 0u);
    rf = {3, {0, 0, 0, 0}};
    EXPECT_EQ(t()->routing_set_override(c, &rf), 0u);

    uint64_t first = t()->reset_to_defaults(c);
    EXPECT_EQ(first, 1u);
    // A command without a service call, so that it ends while no transport is configured.
    uint64_t second = t()->clear_connection_history(c);
    EXPECT_EQ(second, 2u);

    Received log{}, result{};
    ASSERT_TRUE(inbox.wait_for([&](const Received& r) { return is_result(r, first); }, &result));
    ASSERT_TRUE(inbox.wait_for(
        [&](const Received& r) { return is_log_with(r, "[VpnCommand] reset_to_defaults source=- outcome=Done stage=-"); },
        &log));
    // The log line carries the id of the command it reports, so the two can be matched up without
    // parsing the text.
    EXPECT_EQ(static_cast<LogRecord*>(log.record)->request_id, first);
    EXPECT_EQ(static_cast<LogRecord*>(log.record)->level, 1u);
    EXPECT_EQ(static_cast<LogRecord*>(log.record)->category, 7u);
    auto* res = static_cast<CommandResultRecord*>(result.record);
    EXPECT_EQ(res->outcome, 0u);
    // The log line comes before the result; the reset's parts come before both.
    auto items = inbox.snapshot();
    size_t log_at = 0, result_at = 0, view_at = 0;
    // Needed because view_at starts at 0: with no view part at all, the comparison of positions
    // below could still pass. Only the first view part is taken, since the second command may
    // bring more.
    bool view_seen = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].record == log.record) log_at = i;
        if (items[i].record == result.record) result_at = i;
        if (!view_seen && items[i].kind == TAVO_KIND_STATE_PART &&
            static_cast<StatePartRecord*>(items[i].record)->tag == 0) {
            view_seen = true;
            view_at = i;
            auto* sp = static_cast<StatePartRecord*>(items[i].record);
            EXPECT_EQ(str(sp->view->global_name), "Auto");
            // A state part fills only the section its tag stands for: tag 0 the view, tag 1 the
            // presence, tag 4 the routing. Code must check the tag before it follows one of these
            // pointers.
            EXPECT_EQ(sp->presence, nullptr);
            EXPECT_EQ(sp->routing, nullptr);
        }
    }
    EXPECT_TRUE(view_seen);
    EXPECT_LT(view_at, log_at);
    EXPECT_LT(log_at, result_at);
    ASSERT_TRUE(inbox.wait_for([&](const Received& r) { return is_result(r, second); }, nullptr));
}

// A post function that refuses every message by answering 0. It does not free the record whose
// address it was given, because after a refusal the record still belongs to the library. A
// malformed message aborts the process, which the parent of this fresh process sees as an end by
// signal.
uint8_t refuse_post(int64_t, TavoPortObject* msg) {
    // The message must be a list of two 64-bit integers.
    if (msg->type != 6 || msg->value.as_list.count != 2) std::abort();
    if (msg->value.as_list.values[0]->type != 3 || msg->value.as_list.values[1]->type != 3) std::abort();
    static std::atomic<int> calls{0};
    ++calls;
    return 0;
}

TEST_F(FfiLibrary, RefusedPostFreesTheRecordAndRoutesToTheNextClient) {
    if (!in_fresh_process()) return;
    Inbox fallback(t());
    AttachRecord port{};
    port.post = refuse_post;
    port.port = 42;
    uint64_t refusing = t()->tavo_attach(&port);
    // Attached as a secondary client, so that it does not take the place of the first one; a newer
    // main client would make the library forget client 1 before any post was refused.
    uint64_t secondary = attach_callback(t(), &fallback, true);
    ASSERT_EQ(refusing, 1u);
    ASSERT_EQ(secondary, 2u);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), secondary, prefs, in));
    // Issued in the name of the refusing client, so that its deliveries are tried on the port
    // first.
    uint64_t id = t()->reset_to_defaults(refusing);
    ASSERT_NE(id, 0u);
    // The refused log line deactivates client 1; its result goes to client 2.
    ASSERT_TRUE(fallback.wait_for([&](const Received& r) { return is_result(r, id); }, nullptr));
    t()->transport_detach(secondary);
}

// Context shared by the test and the callback. The id is known only once tavo_attach has returned;
// the callback reads it only for a command result, and the first command is sent after that.
struct DetachingClient {
    const TavoOpTable* table;
    uint64_t id = 0;
    Inbox* inbox;
    std::atomic<int> results{0};
};

void detach_on_result(void* ctx, int32_t kind, void* record) {
    auto* c = static_cast<DetachingClient*>(ctx);
    // Stored before the detach, so that the test can still find this result in the inbox.
    c->inbox->push(kind, record);
    if (kind == TAVO_KIND_COMMAND_RESULT) {
        // A detach normally waits for a running callback to end. Here that callback is the caller,
        // so waiting would be waiting for itself and would not end.
        c->table->transport_detach(c->id);  // from inside its own callback
        ++c->results;
    }
}

TEST_F(FfiLibrary, DetachFromInsideOwnCallbackDoesNotWait) {
    Inbox inbox(t());
    DetachingClient client{t(), 0, &inbox};
    AttachRecord r{};
    r.callback = detach_on_result;
    r.callback_context = &client;
    client.id = t()->tavo_attach(&r);
    // The destructor detaches this id once more after the callback has done so; it is there for
    // the case where the body ends before any result came.
    Attached attached(t(), client.id);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), client.id, prefs, in));
    uint64_t id = t()->reset_to_defaults(client.id);
    ASSERT_TRUE(inbox.wait_for([&](const Received& x) { return is_result(x, id); }, nullptr));
    size_t before = inbox.snapshot().size();
    // The command is still accepted and numbered for a detached client; only its deliveries are
    // gone.
    uint64_t id2 = t()->reset_to_defaults(client.id);
    EXPECT_NE(id2, 0u);
    // Later deliveries are dropped: wait for the runtime to go idle through a synchronous slot.
    t()->mark_state_ready();
    EXPECT_EQ(inbox.snapshot().size(), before);
    EXPECT_EQ(client.results.load(), 1);
}

// A callback context that holds the callback at a known point. inside tells the test that the
// callback has arrived, release lets it go; both are guarded by m and signalled through the one
// cv.
struct BlockingClient {
    Inbox* inbox;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
};

void block_on_result(void* ctx, int32_t kind, void* record) {
    auto* c = static_cast<BlockingClient*>(ctx);
    c->inbox->push(kind, record);
    // Only a command result blocks. The state parts and log lines ahead of it must get through, or
    // the result would not be reached.
    if (kind != TAVO_KIND_COMMAND_RESULT) return;
    std::unique_lock<std::mutex> lk(c->m);
    c->inside = true;
    c->cv.notify_all();
    // release stays true once set, so a later result passes straight through, and the predicate
    // also covers a wake-up without cause.
    c->cv.wait(lk, [&] { return c->release; });
}

TEST_F(FfiLibrary, DetachWaitsForCallbackOnAnotherThread) {
    Inbox inbox(t());
    BlockingClient client{&inbox};
    AttachRecord r{};
    r.callback = block_on_result;
    r.callback_context = &client;
    uint64_t id = t()->tavo_attach(&r);
    Attached attached(t(), id);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), id, prefs, in));
    ASSERT_NE(t()->reset_to_defaults(id), 0u);
    {
        // The detach may start only once the callback is really inside; before that it could
        // return at once, and the check below would test nothing.
        std::unique_lock<std::mutex> lk(client.m);
        client.cv.wait(lk, [&] { return client.inside; });
    }
    std::atomic<bool> detached{false};
    // Runs on its own thread because the test thread has to stay free to release the callback that
    // the detach is waiting for.
    std::thread detacher([&] {
        t()->transport_detach(id);
        detached = true;
    });
    // Time for a detach that does not wait to return and set the flag. Should the detacher start
    // late, the check still passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(detached.load());
    {
        std::lock_guard<std::mutex> lk(client.m);
        client.release = true;
    }
    client.cv.notify_all();
    // Returns only if the detach ended after the release; a detach that missed the end of the
    // callback would hang here.
    detacher.join();
    EXPECT_TRUE(detached.load());
}

TEST_F(FfiLibrary, RoutingOverrideWritesBackTheLocalFeatures) {
    Inbox inbox(t());
    uint64_t c = attach_callback(t(), &inbox);
    Attached attached(t(), c);
    PrefHolder prefs;
    InputsHolder in;
    in.routing_override = true;
    t()->free_init_record(vpn_init(t(), c, prefs, in));
    t()->update_inputs(in.get());  // the domain may have started before this case
    // State 2 with four flags, in the order safe, fast, international, apps: {1, 0, 1, 1} becomes
    // true, false, true, true in the JSON text expected below.
    RoutingFeaturesArg arg{2, {1, 0, 1, 1}};
    uint64_t id = t()->routing_set_override(c, &arg);
    ASSERT_NE(id, 0u);
    Received wb{};
    // The inbox belongs to this case alone, so the first write-back found in it cannot be left
    // over from an earlier case.
    ASSERT_TRUE(inbox.wait_kind(TAVO_KIND_PREF_WRITE_BACK, &wb));
    auto* rec = static_cast<PrefWriteBackRecord*>(wb.record);
    EXPECT_EQ(str(rec->value.key), "com.tavo.cc/routingFeatures");
    EXPECT_EQ(rec->value.type, TAVO_PREF_STRING);
    EXPECT_EQ(str(rec->value.text_value), R"({"safe":true,"fast":false,"international":true,"apps":true})");
    Received part{};
    ASSERT_TRUE(inbox.wait_for(
        [](const Received& r) {
            return r.kind == TAVO_KIND_STATE_PART && static_cast<StatePartRecord*>(r.record)->tag == 4;
        },
        &part));
    auto* sp = static_cast<StatePartRecord*>(part.record);
    ASSERT_NE(sp->routing, nullptr);
    EXPECT_EQ(sp->view, nullptr);
    // The state and the flags given above come back unchanged: local[1] is the second flag,
    // "fast", the only one that was 0.
    EXPECT_EQ(sp->routing->local_state, 2u);
    EXPECT_EQ(sp->routing->local[1], 0);
}

TEST_F(FfiLibrary, InitialTunnelDataAsksTheHostAndAppliesTheAnswer) {
    Inbox inbox(t());
    uint64_t c = attach_callback(t(), &inbox);
    Attached attached(t(), c);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), c, prefs, in));
    uint64_t id = t()->refresh(c, 8, 0);
    ASSERT_NE(id, 0u);
    Received call{};
    ASSERT_TRUE(inbox.wait_kind(TAVO_KIND_HOST_CALL, &call));
    auto* hc = static_cast<HostCallRecord*>(call.record);
    EXPECT_EQ(call_method(hc), "tunnel.status");
    std::string reply = ok_bool(true);
    // The record only points into reply, so that string must stay alive and unchanged until both
    // host_reply calls have returned.
    HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
    t()->host_reply(c, hc->call_id, &hr);
    t()->host_reply(c, hc->call_id, &hr);  // a second reply finds nothing
    Received result{};
    ASSERT_TRUE(inbox.wait_for([&](const Received& r) { return is_result(r, id); }, &result));
    EXPECT_EQ(static_cast<CommandResultRecord*>(result.record)->outcome, 0u);
    ASSERT_TRUE(inbox.wait_for([](const Received& r) { return is_log_with(r, "[VpnHost] tunnel.status -> Ok"); },
                               nullptr));
    // The answer true shows up as connect_status 2. The tag is tested before presence is followed,
    // since a part with another tag may leave that pointer null.
    ASSERT_TRUE(inbox.wait_for(
        [](const Received& r) {
            return r.kind == TAVO_KIND_STATE_PART && static_cast<StatePartRecord*>(r.record)->tag == 1 &&
                   static_cast<StatePartRecord*>(r.record)->presence->connect_status == 2;
        },
        nullptr));
}

TEST_F(FfiLibrary, FailedLearnModeCallKeepsTheStoredMode) {
    if (!in_fresh_process()) return;
    Inbox inbox(t());
    uint64_t c = attach_callback(t(), &inbox);
    Attached attached(t(), c);
    PrefHolder prefs;
    // A stored value, which only the first vpn_init of a process loads; this is why the case needs
    // a fresh process.
    prefs.add_int("com.tavo.cc/appLearnMode", 1);
    InputsHolder in;
    VpnInitRecord* init = vpn_init(t(), c, prefs, in);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->view.effective_learn_mode, 1u);
    t()->free_init_record(init);
    uint64_t id = t()->refresh(c, 7, 0);
    ASSERT_NE(id, 0u);
    // The refresh makes these two host calls, and each is answered with a failure and no body. The
    // call id is taken from the record received, since host_reply finds the waiting call by it.
    for (const char* expected : {"getAppLearnMode", "tunnel.connectTime"}) {
        Received call{};
        ASSERT_TRUE(inbox.wait_for(
            [&](const Received& r) {
                return r.kind == TAVO_KIND_HOST_CALL &&
                       call_method(static_cast<HostCallRecord*>(r.record)) == expected;
            },
            &call));
        HostReplyRecord hr{2, 0, nullptr, 0};  // the host call failed
        t()->host_reply(c, static_cast<HostCallRecord*>(call.record)->call_id, &hr);
    }
    ASSERT_TRUE(inbox.wait_for([&](const Received& r) { return is_result(r, id); }, nullptr));
    // Scanned only after the result of the refresh has arrived, so that what the failed calls led
    // to is already in the snapshot.
    for (const auto& r : inbox.snapshot()) {
        if (r.kind == TAVO_KIND_PREF_WRITE_BACK) {
            EXPECT_NE(str(static_cast<PrefWriteBackRecord*>(r.record)->value.key), "com.tavo.cc/appLearnMode");
        }
        if (r.kind == TAVO_KIND_STATE_PART && static_cast<StatePartRecord*>(r.record)->tag == 0) {
            // No view part may show a mode other than the stored 1: a failed call is not an answer
            // of 0.
            EXPECT_EQ(static_cast<StatePartRecord*>(r.record)->view->effective_learn_mode, 1u);
        }
    }
    ASSERT_TRUE(inbox.wait_for([](const Received& r) { return is_log_with(r, "getAppLearnMode -> Unavailable"); },
                               nullptr));
}

TEST_F(FfiLibrary, ForgottenClientsPendingHostCallEndsUnavailable) {
    // Both inboxes are declared before either Attached, so both clients are detached before the
    // first inbox goes.
    Inbox first(t()), second(t());
    uint64_t c1 = attach_callback(t(), &first);
    Attached attached1(t(), c1);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), c1, prefs, in));
    uint64_t id = t()->refresh(c1, 8, 0);
    // The host call is left without a reply on purpose; it must still be waiting when the next
    // client attaches.
    ASSERT_TRUE(first.wait_kind(TAVO_KIND_HOST_CALL, nullptr));
    uint64_t c2 = attach_callback(t(), &second);  // a newer main client: client 1 is forgotten
    Attached attached2(t(), c2);
    ASSERT_TRUE(second.wait_for([](const Received& r) { return is_log_with(r, "[VpnHost] tunnel.status -> Unavailable"); },
                                nullptr));
    // The command was sent by client 1, yet its end is looked for in the second inbox: the result
    // moves to the client that took over.
    ASSERT_TRUE(second.wait_for([&](const Received& r) { return is_result(r, id); }, nullptr));
}

TEST_F(FfiLibrary, SessionTokenNeverAppearsInRecordTexts) {
    if (!in_fresh_process()) return;
    Inbox inbox(t());
    uint64_t c = attach_callback(t(), &inbox);
    Attached attached(t(), c);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), c, prefs, in));
    // Set only after vpn_init, so that the sign-in reaches the library as a change of the inputs.
    // That change is what brings the clearAppsVisitTimes call and the new view part.
    in.token = "SECRET-SESSION-TOKEN";
    in.email = "a@b.c";
    in.user_id = 7;
    t()->update_inputs(in.get());
    uint64_t id = t()->refresh(c, 8, 0);
    Received call{};
    // A new user also makes the core ask the host to clear its visit times.
    ASSERT_TRUE(inbox.wait_for(
        [](const Received& r) {
            return r.kind == TAVO_KIND_HOST_CALL &&
                   call_method(static_cast<HostCallRecord*>(r.record)) == "clearAppsVisitTimes";
        },
        nullptr));
    // Only this call gets a reply. The one that clears the visit times stays unanswered, and the
    // refresh must end all the same.
    ASSERT_TRUE(inbox.wait_for(
        [](const Received& r) {
            return r.kind == TAVO_KIND_HOST_CALL &&
                   call_method(static_cast<HostCallRecord*>(r.record)) == "tunnel.status";
        },
        &call));
    HostReplyRecord hr{7, 0, nullptr, 0};  // an unknown status counts as unavailable
    t()->host_reply(c, static_cast<HostCallRecord*>(call.record)->call_id, &hr);
    ASSERT_TRUE(inbox.wait_for([&](const Received& r) { return is_result(r, id); }, nullptr));
    bool signed_in_view = false;
    for (const auto& r : inbox.snapshot()) {
        if (r.kind == TAVO_KIND_LOG) {
            // Searches for the start of the token, so that a shortened token in a log line is
            // caught as well.
            EXPECT_EQ(str(static_cast<LogRecord*>(r.record)->text).find("SECRET"), std::string::npos);
        }
        if (r.kind == TAVO_KIND_STATE_PART && static_cast<StatePartRecord*>(r.record)->tag == 0) {
            // One signed-in view part is enough; parts sent before the sign-in may well say
            // otherwise.
            signed_in_view |= static_cast<StatePartRecord*>(r.record)->view->signed_in_first == 1;
        }
    }
    EXPECT_TRUE(signed_in_view);  // the sign-in reached App as a view part
}

// depth is the number of callbacks currently nested, max_depth the highest seen, and triggered the
// number of state changes made from inside.
struct ReentrantClient {
    const TavoOpTable* table;
    Inbox* inbox;
    int depth = 0;
    int max_depth = 0;
    int triggered = 0;
};

void reenter_on_part(void* ctx, int32_t kind, void* record) {
    auto* c = static_cast<ReentrantClient*>(ctx);
    ++c->depth;
    c->max_depth = std::max(c->max_depth, c->depth);
    c->inbox->push(kind, record);
    // Limited to three, because a state change brings new parts and these call this function
    // again; without a limit that could go on without end.
    if (kind == TAVO_KIND_STATE_PART && c->triggered < 3) {
        ++c->triggered;
        // The second flag goes 1, 0, 1 over the three rounds, so each override differs from the
        // one before and is a real change.
        RoutingFeaturesArg arg{2, {1, static_cast<uint8_t>(c->triggered % 2), 1, 1}};
        // A state change from inside the callback: its parts wait for the outer drain.
        c->table->routing_set_override(1, &arg);
        // Asks for delivery while a callback is still running. Were the parts delivered right
        // here, this function would be entered again and max_depth would reach 2.
        c->table->mark_state_ready();
    }
    --c->depth;
}

TEST_F(FfiLibrary, StatePartsQueuedInsideACallbackAreNotDrainedRecursively) {
    if (!in_fresh_process()) return;
    Inbox inbox(t());
    ReentrantClient client{t(), &inbox};
    AttachRecord r{};
    r.callback = reenter_on_part;
    r.callback_context = &client;
    uint64_t c = t()->tavo_attach(&r);
    Attached attached(t(), c);
    // The callback names client 1 by number, so any other id would send its override to the wrong
    // client.
    ASSERT_EQ(c, 1u);
    PrefHolder prefs;
    InputsHolder in;
    in.routing_override = true;  // the override from inside the callback is taken
    t()->free_init_record(vpn_init(t(), c, prefs, in));
    t()->mark_state_ready();  // queues the presence part
    ASSERT_TRUE(inbox.wait_for([](const Received& x) { return is_log_with(x, "routing_set_override"); }, nullptr));
    t()->mark_state_ready();
    EXPECT_EQ(client.max_depth, 1);
    // Makes the depth check count: with no state part received, max_depth would say nothing about
    // nesting.
    EXPECT_GE(client.triggered, 1);
}

TEST_F(FfiLibrary, SelectedOptimizeNodeMatchesTheManualSelection) {
    if (!in_fresh_process()) return;
    Inbox inbox(t());
    uint64_t c = attach_callback(t(), &inbox);
    Attached attached(t(), c);
    PrefHolder prefs;
    prefs.add_text("global.select.code", "hk");
    // The cached global list: region hk with its node node-7 (a pin must name a listed node).
    prefs.add_list("cache.region.global", {R"({"code":"hk","nodes":[{"name":"node-7","ingress":[]}]})"});
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), c, prefs, in));
    // Null means that there is no node to name, here for a first argument of 4; the call needs no
    // client id and answers at once.
    EXPECT_EQ(t()->selected_optimize_node(4, nullptr, 0, nullptr, 0), nullptr);
    // The region is stored as "hk" and chosen here as "HK", so the code must match whatever its
    // case.
    std::string code = "HK", node = "node-7";
    uint64_t id = t()->select_optimize_node(c, 0, reinterpret_cast<const uint8_t*>(code.data()), code.size(),
                                            reinterpret_cast<const uint8_t*>(node.data()), node.size(), nullptr, 0);
    Received done{};
    ASSERT_TRUE(inbox.wait_for([&](const Received& r) { return is_result(r, id); }, &done));
    EXPECT_EQ(static_cast<CommandResultRecord*>(done.record)->outcome, 0u);
    // Blanks around the code are dropped and its case is ignored: "  HK " finds the pin of hk. A
    // code of blanks alone is left empty and answers null, as checked at the end.
    std::string spaced = "  HK ";
    BytesRecord* b = t()->selected_optimize_node(0, reinterpret_cast<const uint8_t*>(spaced.data()), spaced.size(),
                                                 nullptr, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(str(b->bytes), "node-7");
    t()->free_bytes_record(b);
    std::string blank = "   ";
    EXPECT_EQ(t()->selected_optimize_node(0, reinterpret_cast<const uint8_t*>(blank.data()), blank.size(), nullptr, 0),
              nullptr);
}

// Each automatic-node notice asks the host for the engine's nodes; a visit notice fetches the
// visit times once its one-second coalescing wait is over. Each takes one identifier.
TEST_F(FfiLibrary, HostNotifyRefreshConsumesAnIdentifier) {
    struct Case {
        uint32_t kind;
        const char* name;
        const char* method;
        const char* outcome;  // the automatic-node refresh fails with its host call
        uint32_t outcome_code;
    };
    const Case cases[] = {{0, "refresh:auto_node", "vpn.auto.selected.get", "Failed", 6},
                          {1, "refresh:auto_node", "vpn.auto.selected.get", "Failed", 6},
                          {2, "refresh:auto_node", "vpn.auto.selected.get", "Failed", 6},
                          {3, "refresh:app_visits", "getAppsVisitTimes", "Done", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A new inbox in each round, so that a log line or host call of the previous round with
        // the same text cannot satisfy a wait.
        Inbox inbox(t());
        uint64_t client = attach_callback(t(), &inbox);
        Attached attached(t(), client);
        PrefHolder prefs;
        InputsHolder in;
        t()->free_init_record(vpn_init(t(), client, prefs, in));
        // The case shares its process with others, so absolute ids are unknown; this one is the
        // reference. If it is 10, the notice takes 11 and the next reset gets 12. Had the ignored
        // kind 5 used an id as well, that reset would get 13.
        const uint64_t before = t()->reset_to_defaults(client);
        ASSERT_NE(before, 0u);
        t()->host_notify(client, 5, nullptr, 0);  // ignored
        t()->host_notify(client, c.kind, nullptr, 0);
        EXPECT_EQ(t()->reset_to_defaults(client), before + 2);
        Received call{};
        ASSERT_TRUE(inbox.wait_for(
            [&](const Received& r) {
                return r.kind == TAVO_KIND_HOST_CALL &&
                       call_method(static_cast<HostCallRecord*>(r.record)) == c.method;
            },
            &call));
        // The same failed reply in all four rounds, with different ends: the automatic-node
        // refresh reports Failed with code 6, the visit refresh still ends as Done with 0.
        HostReplyRecord hr{2, 0, nullptr, 0};  // the host could not make the call
        t()->host_reply(client, static_cast<HostCallRecord*>(call.record)->call_id, &hr);
        const std::string line = std::string("[VpnCommand] ") + c.name + " source=- outcome=" + c.outcome;
        EXPECT_TRUE(inbox.wait_for([&](const Received& r) { return is_log_with(r, line); }, nullptr)) << line;
        Received result{};
        ASSERT_TRUE(inbox.wait_for([&](const Received& r) { return is_result(r, before + 1); }, &result));
        EXPECT_EQ(static_cast<CommandResultRecord*>(result.record)->outcome, c.outcome_code);
    }
}

// Globals, as this client attaches without a callback context, and the exit handler takes no
// argument.
std::atomic<bool> g_exiting{false};
const TavoOpTable* g_exit_table = nullptr;

void mark_exiting() { g_exiting = true; }

// Owns the record it is given and frees it by kind. _exit ends the process at once without running
// further exit handlers, so the code 3 reaches the parent unchanged.
void free_or_fail_after_exit(void*, int32_t kind, void* record) {
    if (g_exiting.load()) _exit(3);  // a core thread called in after exit began
    free_for(g_exit_table, kind)(record);
}

// The exiting client of the test below: this binary run afresh for this case alone (a fork of
// the test process would carry whatever locks its threads held).
constexpr const char* kExitingClientRole = "TAVO_FFI_EXITING_CLIENT_ROLE";

TEST_F(FfiLibrary, DISABLED_ExitingClientRole) {
    // The DISABLED_ prefix keeps this case out of a normal run. The variable also guards a run
    // that includes disabled cases, where the std::exit below would end the whole test program.
    if (!std::getenv(kExitingClientRole)) GTEST_SKIP() << "run by NoCallbackReachesTheClientOnceTheProcessExits only";
    {
        // Exit handlers run in reverse order of registration, so this one must stay ahead of the
        // call in which the core registers its own.
        std::atexit(mark_exiting);  // runs after the core's own exit handler
        // Set before the attach, since the callback needs the table from its first record on.
        g_exit_table = t();
        AttachRecord r{};
        r.callback = free_or_fail_after_exit;
        uint64_t c = t()->tavo_attach(&r);
        PrefHolder prefs;
        InputsHolder in;
        t()->free_init_record(vpn_init(t(), c, prefs, in));
        // Many commands without waiting for one, so that deliveries are likely still under way
        // when the exit begins.
        for (int i = 0; i < 200; ++i) t()->reset_to_defaults(c);
        // std::exit does not unwind the stack: the fixture is not destroyed, and the client is
        // still attached when the exit handlers run.
        std::exit(0);
    }
}

TEST_F(FfiLibrary, NoCallbackReachesTheClientOnceTheProcessExits) {
    const auto status = tavo::testing::run_role("FfiLibrary.DISABLED_ExitingClientRole",
                                                {std::string(kExitingClientRole) + "=1"}, std::chrono::seconds(45));
    ASSERT_TRUE(status) << "the client did not start or did not exit within 45 s";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);  // 3: a core thread called in after exit began
}


// The port form is tracked like the callback form: a detach returns only after a post that is
// running on another thread has returned, and no post starts after it.
std::mutex g_post_m;
// A post function gets a port number and a message but no context pointer, so what it shares with
// the test is global.
std::condition_variable g_post_cv;
bool g_post_inside = false, g_post_release = false;
std::atomic<int> g_posts_after_detach{0};
std::atomic<bool> g_port_detached{false};
const TavoOpTable* g_port_table = nullptr;

// Answers 1, which accepts the message and with it the ownership of the record, so the record is
// freed here. refuse_post answers 0 and leaves it to the library.
uint8_t blocking_post(int64_t, TavoPortObject* msg) {
    // Tested first, so that a post counts as late by when it started and not by when it finished.
    if (g_port_detached.load()) ++g_posts_after_detach;
    int64_t kind = msg->value.as_list.values[0]->value.as_int64;
    void* record = reinterpret_cast<void*>(static_cast<intptr_t>(msg->value.as_list.values[1]->value.as_int64));
    // Freed before the wait below; after this only the copied kind is used.
    free_for(g_port_table, static_cast<int32_t>(kind))(record);
    if (kind == TAVO_KIND_COMMAND_RESULT) {
        std::unique_lock<std::mutex> lk(g_post_m);
        g_post_inside = true;
        g_post_cv.notify_all();
        g_post_cv.wait(lk, [] { return g_post_release; });
    }
    return 1;
}

TEST_F(FfiLibrary, DetachOfAPortClientWaitsForARunningPost) {
    g_port_table = t();
    g_post_inside = g_post_release = false;  // as a run of this case before it left them
    g_posts_after_detach = 0;
    g_port_detached = false;
    AttachRecord r{};
    r.post = blocking_post;
    r.port = 7;
    uint64_t id = t()->tavo_attach(&r);
    Attached attached(t(), id);
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), id, prefs, in));
    ASSERT_NE(t()->reset_to_defaults(id), 0u);
    {
        std::unique_lock<std::mutex> lk(g_post_m);
        // Waits until a post is held inside, with a limit, so that a result that does not come
        // fails the case instead of hanging it.
        ASSERT_TRUE(g_post_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_post_inside; }));
    }
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        t()->transport_detach(id);
        // Set only after the detach has returned, so a post that finds it true did start too late.
        g_port_detached = true;
        detached = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(detached.load());
    {
        std::lock_guard<std::mutex> lk(g_post_m);
        g_post_release = true;
    }
    g_post_cv.notify_all();
    detacher.join();
    // Gives the library something to deliver after the detach; without these two calls the count
    // of 0 would say little.
    t()->reset_to_defaults(id);
    t()->mark_state_ready();
    EXPECT_EQ(g_posts_after_detach.load(), 0);
}

}  // namespace

/*
 * tavo_ffi: the domain core's C interface.
 *
 * The library exports one symbol, `zq`, returning the address of a constant table of
 * 65 function pointers (TavoOpTable). Every record below is little-endian and 8-byte
 * aligned; texts are {pointer, length} pairs without a terminating zero, lists are
 * {pointer, count}; the empty value is {NULL, 0}. Records passed in are copied before
 * the slot returns. Records handed out end with a 96-byte arena and are released
 * exactly once through the free slot of their kind.
 */
#ifndef TAVO_CORE_FFI_TAVO_FFI_H
#define TAVO_CORE_FFI_TAVO_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* C++ has static_assert as a keyword, while C spells it _Static_assert from C11 on. One macro lets
   the same layout checks run in whichever language includes the header. */
#define TAVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TAVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Stops the build when a record's size differs from the agreed number, with the type name in the
   message. A host that mirrors these structs by hand depends on those numbers, so a failing check
   means the mirror has to change as well. */
#define TAVO_CHECK_SIZE(T, n) TAVO_STATIC_ASSERT(sizeof(T) == (n), #T " size")
/* Guards single field positions. A size check alone would miss two equally large fields trading
   places; this catches it for the fields that are listed, but not for the others. */
#define TAVO_CHECK_OFF(T, f, n) TAVO_STATIC_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")

/* ---- common pieces ---------------------------------------------------------------- */

typedef struct TavoText {
    /* The length counts bytes, not characters, so a two-byte UTF-8 letter adds 2. With no
       terminating zero, passing ptr to a C string function would read past the end. */
    const uint8_t* ptr;
    uint64_t len;
} TavoText;
TAVO_CHECK_SIZE(TavoText, 16);

/* The element type is not recorded, so the reader must take it from the comment beside each field.
   The count is in elements: 3 entries of StringPairRecord cover 3 * 32 = 96 bytes. */
typedef struct TavoList {
    const void* ptr;
    uint64_t count;
} TavoList;
TAVO_CHECK_SIZE(TavoList, 16);

/* Owned by the core; App never reads or writes it. */
typedef struct RecordArena {
    /* Twelve 8-byte words give the 96 bytes. Changing the count moves the size of each handed-out
       record, and with it the size checks below and the host's mirror. */
    uint64_t words[12];
} RecordArena;
TAVO_CHECK_SIZE(RecordArena, 96);

/* Also serves as the element of list fields, where readers step by 32 bytes from one pair to the
   next. */
typedef struct StringPairRecord {
    TavoText name;
    TavoText value;
} StringPairRecord;
TAVO_CHECK_SIZE(StringPairRecord, 32);
TAVO_CHECK_OFF(StringPairRecord, value, 16);

/* Reply kinds. */
enum {
    /* The kind tells a reply callback how to cast its record and which free slot to use, but slots
       are not contiguous. Kinds 0 to 4 sit at slot kind + 4, kinds 5 to 10 at kind + 49, and kinds
       11 and 12 at kind + 52. For example, kind 7 is released through slot 56. New kinds need a
       new number and a new slot; renumbering would break hosts. */
    TAVO_KIND_EXCHANGE_REPLY = 0,
    TAVO_KIND_LOG = 1,
    TAVO_KIND_BYTES = 2,
    TAVO_KIND_ENDPOINT_LIST = 3,
    TAVO_KIND_RESOLVED_ENDPOINT = 4,
    TAVO_KIND_COMMAND_RESULT = 5,
    TAVO_KIND_HOST_CALL = 6,
    TAVO_KIND_STATE_PART = 7,
    TAVO_KIND_PREF_WRITE_BACK = 8,
    TAVO_KIND_UI_EVENT = 9,
    TAVO_KIND_PREF_LIST = 10,
    TAVO_KIND_PROBE_REPLY = 11,
    TAVO_KIND_API_SPEED_TEST = 12
};

/* Preference value types and roles. */
enum { TAVO_PREF_REMOVE = 0, TAVO_PREF_BOOL = 1, TAVO_PREF_INT = 2, TAVO_PREF_STRING = 3, TAVO_PREF_STRING_LIST = 4 };
/* A preference carries two separate classifications: the value type above says which field of
   PrefValueRecord holds the data, and this role says which group the key belongs to. PrefSpec
   publishes both for a key. */
enum { TAVO_PREF_ROLE_OWNED = 0, TAVO_PREF_ROLE_INPUT = 1 };

/* ---- records App passes in -------------------------------------------------------- */

/* Port message objects (the UI runtime's native-port object format). */
typedef struct TavoPortObject {
    /* Selects the live union member: as_int64 for 3, as_list for 6. Reading the other member would
       take an integer for a count, or the reverse. */
    int32_t type; /* 6 list, 3 int64 */
    int32_t pad;
    union {
        int64_t as_int64;
        struct {
            int64_t count;
            /* An array of pointers to objects, not of objects placed side by side, so a list may
               nest further lists. */
            struct TavoPortObject** values;
        } as_list;
    } value;
} TavoPortObject;
TAVO_CHECK_SIZE(TavoPortObject, 24);

/* The port value given in AttachRecord has the same type as the first parameter, so the host's
   post function can be called with it. */
typedef uint8_t (*TavoPostFn)(int64_t port, TavoPortObject* message);
/* The record arrives untyped, so the kind must be checked before the cast. The context has the
   same type as callback_context in AttachRecord, which lets a host find its own object without a
   global variable. */
typedef void (*TavoReplyCallback)(void* context, int32_t kind, void* record);

/* Offers two delivery routes side by side: a post function with its port, and a callback with its
   context. Each function pointer belongs with the field that follows it, so they should be filled
   in as pairs. */
typedef struct AttachRecord {
    TavoPostFn post;
    int64_t port;
    TavoReplyCallback callback;
    void* callback_context;
    uint8_t secondary;
    uint8_t pad[7];
} AttachRecord;
TAVO_CHECK_SIZE(AttachRecord, 40);
TAVO_CHECK_OFF(AttachRecord, port, 8);
TAVO_CHECK_OFF(AttachRecord, callback, 16);
TAVO_CHECK_OFF(AttachRecord, callback_context, 24);
TAVO_CHECK_OFF(AttachRecord, secondary, 32);

/* Two words for the host array and four texts of 16 bytes put the flag at 16 + 64 = 80. The
   trailing pad rounds the record to 88 and is named so that a hand-written mirror has no hidden
   bytes. */
typedef struct TransportConfigRecord {
    /* An array of TavoText written as a plain pointer with its count beside it, which lets the
       compiler check the element type where TavoList could not. */
    const TavoText* hosts;
    uint64_t host_count;
    TavoText custom_base_url;
    TavoText resolved_base_url;
    TavoText wildcard_label;
    TavoText resolved_endpoint;
    uint8_t ignore_storage_host;
    uint8_t pad[7];
} TransportConfigRecord;
TAVO_CHECK_SIZE(TransportConfigRecord, 88);
TAVO_CHECK_OFF(TransportConfigRecord, custom_base_url, 16);
TAVO_CHECK_OFF(TransportConfigRecord, resolved_base_url, 32);
TAVO_CHECK_OFF(TransportConfigRecord, wildcard_label, 48);
TAVO_CHECK_OFF(TransportConfigRecord, resolved_endpoint, 64);
TAVO_CHECK_OFF(TransportConfigRecord, ignore_storage_host, 80);

/* Mixes 16-bit, 32-bit and 16-byte fields, so padding is spelled out: the port ends at 58 and six
   pad bytes bring the header list to 64. The four timing and retry fields fill 112 to 127, and the
   flag bytes begin at 128. */
typedef struct HttpRequestRecord {
    uint32_t client_kind;
    uint32_t method;
    TavoText name;
    TavoText path;
    TavoText host;
    uint16_t port;
    uint8_t pad0[6];
    TavoList header_pairs; /* StringPairRecord */
    TavoList query_pairs;  /* StringPairRecord */
    TavoText body;
    uint32_t connect_timeout_ms;
    /* Signed, unlike the three millisecond fields around it, so a mirror must not declare the
       whole group as unsigned. */
    int32_t retries;
    uint32_t retry_interval_ms;
    uint32_t request_timeout_ms;
    uint8_t raw;
    uint8_t download_fallback;
    uint8_t idempotent;
    uint8_t passive;
    uint8_t pad1[4];
} HttpRequestRecord;
TAVO_CHECK_SIZE(HttpRequestRecord, 136);
TAVO_CHECK_OFF(HttpRequestRecord, name, 8);
TAVO_CHECK_OFF(HttpRequestRecord, host, 40);
TAVO_CHECK_OFF(HttpRequestRecord, port, 56);
TAVO_CHECK_OFF(HttpRequestRecord, header_pairs, 64);
TAVO_CHECK_OFF(HttpRequestRecord, body, 96);
TAVO_CHECK_OFF(HttpRequestRecord, connect_timeout_ms, 112);
TAVO_CHECK_OFF(HttpRequestRecord, request_timeout_ms, 124);
TAVO_CHECK_OFF(HttpRequestRecord, raw, 128);
TAVO_CHECK_OFF(HttpRequestRecord, passive, 131);

typedef struct SessionHeadersRecord {
    TavoText platform;
    TavoText user_token;
    TavoText user_agent;
    TavoText device_id;
    /* A fixed array inside the record, not a pointer: six texts take 6 * 16 = 96 bytes, from 64 to
       160. Unused places still need a defined value, and {NULL, 0} is the empty one. */
    TavoText locale[6];
    uint8_t is_pad;
    uint8_t pad[7];
} SessionHeadersRecord;
TAVO_CHECK_SIZE(SessionHeadersRecord, 168);
TAVO_CHECK_OFF(SessionHeadersRecord, locale, 64);
TAVO_CHECK_OFF(SessionHeadersRecord, is_pad, 160);

/* Carries type, base URL, address, port and domain as EndpointEntryRecord does, with the same
   offsets up to the domain at 48. That record goes on with a current flag and host text, so the
   two have different sizes and cannot stand in for each other in an array. */
typedef struct SwitchEndpointRecord {
    /* Signed here but unsigned in EndpointEntryRecord, so a host that copies a type from a list
       entry needs a conversion. */
    int32_t type;
    uint32_t reserved0;
    TavoText base_url;
    TavoText ip;
    uint16_t port;
    uint8_t reserved1[6];
    TavoText domain;
} SwitchEndpointRecord;
TAVO_CHECK_SIZE(SwitchEndpointRecord, 64);
TAVO_CHECK_OFF(SwitchEndpointRecord, ip, 24);
TAVO_CHECK_OFF(SwitchEndpointRecord, port, 40);
TAVO_CHECK_OFF(SwitchEndpointRecord, domain, 48);

/* The five texts start at 8 and end at 88, where short_id follows as a number. It has the same
   width as one element of NodeRecord's short_ids list, so a value from there fits without
   conversion. */
typedef struct ProbeRequestRecord {
    uint32_t kind;
    uint32_t pad;
    TavoText endpoint;
    TavoText token;
    TavoText user_id;
    TavoText domain;
    TavoText public_key;
    uint64_t short_id;
} ProbeRequestRecord;
TAVO_CHECK_SIZE(ProbeRequestRecord, 96);
TAVO_CHECK_OFF(ProbeRequestRecord, user_id, 40);
TAVO_CHECK_OFF(ProbeRequestRecord, short_id, 88);

typedef struct PrefValueRecord {
    TavoText key;
    /* A 32-bit write here covers bytes 16 to 19, that is this byte and pad0, and stops just before
       bool_value at 20. In little-endian order the value 3 is stored as 03 00 00 00, so a reader
       of the single byte and a reader of all four see the same type. Moving bool_value into the
       padding would break this. */
    uint8_t type; /* written as unsigned 32-bit in write-backs (see `type_u32`) */
    uint8_t pad0[3];
    uint8_t bool_value;
    uint8_t pad1[3];
    int64_t int_value;
    TavoText text_value;
    TavoList list_value; /* TavoText items */
} PrefValueRecord;
TAVO_CHECK_SIZE(PrefValueRecord, 64);
TAVO_CHECK_OFF(PrefValueRecord, type, 16);
TAVO_CHECK_OFF(PrefValueRecord, bool_value, 20);
TAVO_CHECK_OFF(PrefValueRecord, int_value, 24);
TAVO_CHECK_OFF(PrefValueRecord, text_value, 32);
TAVO_CHECK_OFF(PrefValueRecord, list_value, 48);

/* A full set of inputs rather than a change list: apart from the two pads and the reserved block,
   there is no marker for a field that was left out. The same layout is used by slot 15 and
   embedded in VpnInitConfig, so growing it moves the fields after it there too. */
typedef struct VpnInputsRecord {
    TavoText token;
    TavoText device_id;
    int64_t user_id;
    TavoText user_email;
    /* Keeps 48 bytes between the email and store_region, so the latter stays at 56 + 48 = 104.
       Removing the block would shift the rest of the record. */
    uint8_t reserved[48];
    TavoText store_region;
    TavoText mcc_region;
    TavoText locale_country;
    TavoText timezone_country;
    TavoText app_locale_tag;
    TavoText device_locale;
    uint8_t is_pad;
    uint8_t pad0[7];
    TavoText platform;
    uint8_t app_in_background;
    uint8_t pad1[7];
    TavoText label_auto;
    TavoText label_direct;
    TavoText label_fastest;
    TavoText label_not_accelerated;
    uint8_t routing_override_available;
    uint8_t network_lock_checked;
    uint8_t socks5_enabled;
    uint8_t mesh_enabled;
    uint8_t pad2[4];
} VpnInputsRecord;
TAVO_CHECK_SIZE(VpnInputsRecord, 304);
TAVO_CHECK_OFF(VpnInputsRecord, user_id, 32);
TAVO_CHECK_OFF(VpnInputsRecord, user_email, 40);
TAVO_CHECK_OFF(VpnInputsRecord, store_region, 104);
TAVO_CHECK_OFF(VpnInputsRecord, device_locale, 184);
TAVO_CHECK_OFF(VpnInputsRecord, is_pad, 200);
TAVO_CHECK_OFF(VpnInputsRecord, platform, 208);
TAVO_CHECK_OFF(VpnInputsRecord, app_in_background, 224);
TAVO_CHECK_OFF(VpnInputsRecord, label_auto, 232);
TAVO_CHECK_OFF(VpnInputsRecord, label_not_accelerated, 280);
TAVO_CHECK_OFF(VpnInputsRecord, routing_override_available, 296);
TAVO_CHECK_OFF(VpnInputsRecord, mesh_enabled, 299);

/* Inputs are embedded by value, so 16 + 304 = 320 is where the next field starts. Both preference
   arrays use PrefValueRecord, and each has its own count. */
typedef struct VpnInitConfig {
    const PrefValueRecord* owned_values;
    uint64_t owned_count;
    VpnInputsRecord inputs;
    /* Separates an input set that was not supplied from one that was supplied but is empty; a
       count of 0 alone could not tell them apart. */
    uint8_t input_values_present;
    uint8_t pad[7];
    const PrefValueRecord* input_values;
    uint64_t input_count;
} VpnInitConfig;
TAVO_CHECK_SIZE(VpnInitConfig, 344);
TAVO_CHECK_OFF(VpnInitConfig, inputs, 16);
TAVO_CHECK_OFF(VpnInitConfig, input_values_present, 320);
TAVO_CHECK_OFF(VpnInitConfig, input_values, 328);
TAVO_CHECK_OFF(VpnInitConfig, input_count, 336);

/* Holds no call number of its own. Slot 17 takes the call_id as a separate argument, so the host
   must keep the id from HostCallRecord until it answers. */
typedef struct HostReplyRecord {
    uint32_t status; /* 0 ok, 1 not implemented, 2 unavailable */
    uint32_t pad;
    const uint8_t* bytes;
    uint64_t bytes_len;
} HostReplyRecord;
TAVO_CHECK_SIZE(HostReplyRecord, 24);

/* The six option bytes end at 10, and two pad bytes bring the following 32-bit kind to its aligned
   place at 12. A seventh option could use the padding without changing the size. */
typedef struct ConnectArgs {
    uint32_t source;
    uint8_t options[6];
    uint8_t pad[2];
    uint32_t kind;
} ConnectArgs;
TAVO_CHECK_SIZE(ConnectArgs, 16);
TAVO_CHECK_OFF(ConnectArgs, options, 4);
TAVO_CHECK_OFF(ConnectArgs, kind, 12);

/* The numbers in flag8 and flag20 are their byte offsets, so moving either field would make its
   name untrue. Each flag is followed by three pad bytes that restore 4-byte alignment. */
typedef struct DisconnectArgs {
    uint32_t source;
    uint32_t reason;
    uint8_t flag8;
    uint8_t pad0[3];
    uint32_t network_lock;
    uint32_t further_mode;
    uint8_t flag20;
    uint8_t pad1[3];
} DisconnectArgs;
TAVO_CHECK_SIZE(DisconnectArgs, 24);
TAVO_CHECK_OFF(DisconnectArgs, flag8, 8);
TAVO_CHECK_OFF(DisconnectArgs, network_lock, 12);
TAVO_CHECK_OFF(DisconnectArgs, further_mode, 16);
TAVO_CHECK_OFF(DisconnectArgs, flag20, 20);

/* The widest field has 4 bytes, so the size stays at 12 and is not rounded up to a multiple of 8.
   A mirror that adds tail padding would not match. */
typedef struct SwitchModeArgs {
    uint32_t source;
    uint32_t mode; /* 1 global, 2 advance */
    uint8_t flag8;
    uint8_t flag9;
    uint8_t pad[2];
} SwitchModeArgs;
TAVO_CHECK_SIZE(SwitchModeArgs, 12);
TAVO_CHECK_OFF(SwitchModeArgs, flag8, 8);

/* Scope and the three texts travel together whatever the scope is, so a text that does not apply
   should be sent as the empty value. As in the other argument records, the flags are named after
   their offsets, 56 and 57. */
typedef struct SelectArgs {
    uint32_t source;
    uint32_t scope;
    TavoText app_name;
    TavoText region_code;
    TavoText region_name;
    uint8_t flag56;
    uint8_t flag57;
    uint8_t pad[6];
} SelectArgs;
TAVO_CHECK_SIZE(SelectArgs, 64);
TAVO_CHECK_OFF(SelectArgs, app_name, 8);
TAVO_CHECK_OFF(SelectArgs, region_code, 24);
TAVO_CHECK_OFF(SelectArgs, region_name, 40);
TAVO_CHECK_OFF(SelectArgs, flag56, 56);

/* Two pairs of presence byte and value, which makes three states possible for each setting: leave
   alone, off and on. For example, 1,0,0,0 supplies stopped as off and supplies nothing for
   discovery. */
typedef struct AppPrefsArgs {
    uint8_t stopped_present;
    uint8_t stopped;
    uint8_t discovery_present;
    uint8_t discovery;
} AppPrefsArgs;
TAVO_CHECK_SIZE(AppPrefsArgs, 4);

typedef struct RoutingFeaturesArg {
    /* Tells a missing argument from a deliberate clearing; four zero feature bytes alone would
       look like a value with everything off. The features carry a value when the tag is 2. */
    uint32_t tag; /* 0 absent, 1 cleared, 2 value */
    uint8_t features[4]; /* safe, fast, international, apps */
} RoutingFeaturesArg;
TAVO_CHECK_SIZE(RoutingFeaturesArg, 8);

/* ---- records the core hands out --------------------------------------------------- */

typedef struct ExchangeReplyRecord {
    /* 64 bits wide like the result of slot 3, so a host should store it without narrowing. */
    uint64_t request_id;
    uint32_t origin;
    uint32_t client_kind;
    uint32_t method;
    uint32_t pad0;
    TavoText name;
    TavoText target;
    uint32_t status;
    uint32_t failure_kind;
    TavoText failure_message;
    TavoList headers; /* StringPairRecord */
    /* Says whether the envelope fields carry data. An envelope_code of 0 can be a real code, so it
       must not serve as the test for a missing envelope. */
    uint8_t envelope_present;
    uint8_t pad1[3];
    int32_t envelope_code;
    TavoText envelope_message;
    uint8_t unauthorised;
    uint8_t pad2[7];
    TavoText envelope_data;
    TavoText body;
    TavoText api_host;
    uint8_t speed_sample;
    uint8_t pad3[7];
    TavoText timings;
    uint32_t duration_ms;
    /* Fills 204 to 207 so that the arena starts at 208, the offset that also appears in the name
       of the free function in slot 4. */
    uint32_t pad4;
    RecordArena arena;
} ExchangeReplyRecord;
TAVO_CHECK_SIZE(ExchangeReplyRecord, 304);
TAVO_CHECK_OFF(ExchangeReplyRecord, name, 24);
TAVO_CHECK_OFF(ExchangeReplyRecord, status, 56);
TAVO_CHECK_OFF(ExchangeReplyRecord, failure_message, 64);
TAVO_CHECK_OFF(ExchangeReplyRecord, headers, 80);
TAVO_CHECK_OFF(ExchangeReplyRecord, envelope_present, 96);
TAVO_CHECK_OFF(ExchangeReplyRecord, envelope_code, 100);
TAVO_CHECK_OFF(ExchangeReplyRecord, envelope_message, 104);
TAVO_CHECK_OFF(ExchangeReplyRecord, unauthorised, 120);
TAVO_CHECK_OFF(ExchangeReplyRecord, envelope_data, 128);
TAVO_CHECK_OFF(ExchangeReplyRecord, body, 144);
TAVO_CHECK_OFF(ExchangeReplyRecord, api_host, 160);
TAVO_CHECK_OFF(ExchangeReplyRecord, speed_sample, 176);
TAVO_CHECK_OFF(ExchangeReplyRecord, timings, 184);
TAVO_CHECK_OFF(ExchangeReplyRecord, duration_ms, 200);
TAVO_CHECK_OFF(ExchangeReplyRecord, arena, 208);

/* The arena comes last, after 32 bytes of payload. LogRecord and EndpointListRecord share that
   arena offset, and kTable gives both the same free function. */
typedef struct LogRecord {
    uint64_t request_id;
    uint32_t level;
    uint32_t category;
    TavoText text;
    RecordArena arena;
} LogRecord;
TAVO_CHECK_SIZE(LogRecord, 128);
TAVO_CHECK_OFF(LogRecord, text, 16);
TAVO_CHECK_OFF(LogRecord, arena, 32);

/* Reached in two ways: as reply kind 2, released through slot 6, or as the direct result of slots
   20 and 62, released through slot 53. */
typedef struct BytesRecord {
    TavoText bytes;
    RecordArena arena;
} BytesRecord;
TAVO_CHECK_SIZE(BytesRecord, 112);

/* An element of EndpointListRecord's list and therefore without an arena. It is not freed on its
   own: its texts are part of the list record's data and must not be used after that record is
   released. */
typedef struct EndpointEntryRecord {
    uint32_t type;
    uint32_t pad0;
    TavoText base_url;
    TavoText ip;
    uint16_t port;
    uint8_t pad1[6];
    TavoText domain;
    uint8_t current;
    uint8_t pad2[7];
    TavoText host_text;
} EndpointEntryRecord;
TAVO_CHECK_SIZE(EndpointEntryRecord, 88);
TAVO_CHECK_OFF(EndpointEntryRecord, port, 40);
TAVO_CHECK_OFF(EndpointEntryRecord, domain, 48);
TAVO_CHECK_OFF(EndpointEntryRecord, current, 64);
TAVO_CHECK_OFF(EndpointEntryRecord, host_text, 72);

typedef struct EndpointListRecord {
    uint64_t request_id;
    /* Kept apart from the count, so a host can tell a failed listing from a successful one with no
       entries. */
    uint8_t success;
    uint8_t pad[7];
    TavoList entries; /* EndpointEntryRecord */
    RecordArena arena;
} EndpointListRecord;
TAVO_CHECK_SIZE(EndpointListRecord, 128);
TAVO_CHECK_OFF(EndpointListRecord, entries, 16);

/* Adds a presence byte because {NULL, 0} already means empty text. A reader should look at the
   flag first and not infer absence from a length of 0. */
typedef struct TavoOptionalText {
    uint8_t present;
    uint8_t pad[7];
    TavoText text;
} TavoOptionalText;
TAVO_CHECK_SIZE(TavoOptionalText, 24);

/* Three optional texts of 24 bytes put the arena at 72. The names match the last fields of
   TransportConfigRecord, but those are plain 16-byte texts, so the block cannot be copied across
   as it is. */
typedef struct ResolvedEndpointRecord {
    TavoOptionalText resolved_base_url;
    TavoOptionalText wildcard_label;
    TavoOptionalText resolved_endpoint;
    RecordArena arena;
} ResolvedEndpointRecord;
TAVO_CHECK_SIZE(ResolvedEndpointRecord, 168);
TAVO_CHECK_OFF(ResolvedEndpointRecord, wildcard_label, 24);
TAVO_CHECK_OFF(ResolvedEndpointRecord, resolved_endpoint, 48);

typedef struct CommandValueRecord {
    TavoText name;
    uint64_t value;
} CommandValueRecord;
TAVO_CHECK_SIZE(CommandValueRecord, 24);

/* One layout serves different commands, which explains the neutral field names. The texts end at
   64, the list at 88, and the two 32-bit values after it fill the space up to the arena at 96. */
typedef struct CommandResultRecord {
    uint64_t request_id;
    uint32_t outcome;
    uint32_t pad0;
    TavoText text1;
    TavoText text2;
    TavoText text3;
    int32_t code;
    uint8_t flag;
    uint8_t pad1[3];
    TavoList values; /* CommandValueRecord */
    int32_t code2;
    uint32_t stage;
    RecordArena arena;
} CommandResultRecord;
TAVO_CHECK_SIZE(CommandResultRecord, 192);
TAVO_CHECK_OFF(CommandResultRecord, text1, 16);
TAVO_CHECK_OFF(CommandResultRecord, code, 64);
TAVO_CHECK_OFF(CommandResultRecord, flag, 68);
TAVO_CHECK_OFF(CommandResultRecord, values, 72);
TAVO_CHECK_OFF(CommandResultRecord, code2, 88);
TAVO_CHECK_OFF(CommandResultRecord, stage, 92);
TAVO_CHECK_OFF(CommandResultRecord, arena, 96);

typedef struct HostCallRecord {
    /* Must be given back unchanged as the call_id argument of slot 17, together with a
       HostReplyRecord. */
    uint64_t call_id;
    TavoText call;
    RecordArena arena;
} HostCallRecord;
TAVO_CHECK_SIZE(HostCallRecord, 120);

/* State parts. */
typedef struct ViewPartRecord {
    /* Uses the numbering of SwitchModeArgs.mode for 1 and 2 and adds 0 for none, so a host can
       compare the two but must handle the extra value. */
    uint32_t effective_mode; /* 0 none, 1 global, 2 advance */
    uint32_t pad0;
    TavoText global_code;
    TavoText global_name;
    TavoText local_code;
    TavoText local_name;
    TavoText foreign_code;
    TavoText foreign_name;
    TavoList app_select_codes; /* StringPairRecord */
    TavoList app_select_names; /* StringPairRecord */
    uint8_t global_usable;
    uint8_t local_usable;
    uint8_t across_usable;
    uint8_t pad1[5];
    int64_t app_limit;
    TavoList recent_global; /* TavoText */
    TavoList recent_foreign;
    uint8_t auto_optimize_node;
    /* Guards paused_until at 192. The time is a signed number in which 0 is a possible value, so
       absence needs its own byte. */
    uint8_t paused_until_present;
    uint8_t pad2[6];
    int64_t paused_until;
    TavoText display1;
    TavoText display2;
    TavoText display3;
    TavoList text_pairs; /* StringPairRecord */
    /* Followed by eight single-byte flags at 268 to 275 and two 4-byte groups, which end at 284.
       The pad then brings quick_global to 288. A flag inserted in this run shifts all that follow
       it. */
    uint32_t effective_learn_mode;
    uint8_t effective_discovery;
    uint8_t app_usable;
    uint8_t app_partial_usable;
    uint8_t have_connected_vpn_success;
    uint8_t signed_in_first;
    uint8_t global_available;
    uint8_t foreign_available;
    uint8_t signed_in_second;
    uint8_t view_word1[4];
    uint8_t view_word2[4];
    uint8_t pad3[4];
    TavoList quick_global; /* TavoText */
    TavoList quick_foreign;
    uint64_t value64;
} ViewPartRecord;
TAVO_CHECK_SIZE(ViewPartRecord, 328);
TAVO_CHECK_OFF(ViewPartRecord, global_code, 8);
TAVO_CHECK_OFF(ViewPartRecord, foreign_name, 88);
TAVO_CHECK_OFF(ViewPartRecord, app_select_codes, 104);
TAVO_CHECK_OFF(ViewPartRecord, app_select_names, 120);
TAVO_CHECK_OFF(ViewPartRecord, global_usable, 136);
TAVO_CHECK_OFF(ViewPartRecord, across_usable, 138);
TAVO_CHECK_OFF(ViewPartRecord, app_limit, 144);
TAVO_CHECK_OFF(ViewPartRecord, recent_global, 152);
TAVO_CHECK_OFF(ViewPartRecord, recent_foreign, 168);
TAVO_CHECK_OFF(ViewPartRecord, auto_optimize_node, 184);
TAVO_CHECK_OFF(ViewPartRecord, paused_until_present, 185);
TAVO_CHECK_OFF(ViewPartRecord, paused_until, 192);
TAVO_CHECK_OFF(ViewPartRecord, display1, 200);
TAVO_CHECK_OFF(ViewPartRecord, display3, 232);
TAVO_CHECK_OFF(ViewPartRecord, text_pairs, 248);
TAVO_CHECK_OFF(ViewPartRecord, effective_learn_mode, 264);
TAVO_CHECK_OFF(ViewPartRecord, effective_discovery, 268);
TAVO_CHECK_OFF(ViewPartRecord, have_connected_vpn_success, 271);
TAVO_CHECK_OFF(ViewPartRecord, signed_in_first, 272);
TAVO_CHECK_OFF(ViewPartRecord, signed_in_second, 275);
TAVO_CHECK_OFF(ViewPartRecord, view_word1, 276);
TAVO_CHECK_OFF(ViewPartRecord, view_word2, 280);
TAVO_CHECK_OFF(ViewPartRecord, quick_global, 288);
TAVO_CHECK_OFF(ViewPartRecord, quick_foreign, 304);
TAVO_CHECK_OFF(ViewPartRecord, value64, 320);

typedef struct PresencePartRecord {
    /* Starts a part without an arena. Like the other state parts, it is reached through a pointer
       in StatePartRecord or embedded in VpnInitRecord, and its memory belongs to that outer
       record. */
    uint32_t connect_status;
    uint8_t connected_since_present;
    uint8_t pad0[3];
    int64_t connected_since;
    uint8_t status_flags[3]; /* [0] is the ready flag */
    uint8_t pad1[5];
    uint64_t status_revision;
} PresencePartRecord;
TAVO_CHECK_SIZE(PresencePartRecord, 32);
TAVO_CHECK_OFF(PresencePartRecord, connected_since_present, 4);
TAVO_CHECK_OFF(PresencePartRecord, connected_since, 8);
TAVO_CHECK_OFF(PresencePartRecord, status_flags, 16);
TAVO_CHECK_OFF(PresencePartRecord, status_revision, 24);

typedef struct NodeRecord {
    TavoText type;
    TavoText addr;
    /* The presence bytes in this record tell a field that was absent from one that was given but
       empty, for example no domains entry as against a domains list with a count of 0. */
    uint8_t domains_present;
    uint8_t pad0[7];
    TavoList domains; /* TavoText */
    uint8_t short_ids_present;
    uint8_t pad1[7];
    /* Elements are plain 8-byte numbers, unlike the 16-byte texts in domains, so the two lists
       need different strides. */
    TavoList short_ids; /* uint64_t */
    uint8_t pub_key_present;
    uint8_t pad2[7];
    TavoText pub_key;
} NodeRecord;
TAVO_CHECK_SIZE(NodeRecord, 104);
TAVO_CHECK_OFF(NodeRecord, domains_present, 32);
TAVO_CHECK_OFF(NodeRecord, domains, 40);
TAVO_CHECK_OFF(NodeRecord, short_ids_present, 56);
TAVO_CHECK_OFF(NodeRecord, short_ids, 64);
TAVO_CHECK_OFF(NodeRecord, pub_key_present, 80);
TAVO_CHECK_OFF(NodeRecord, pub_key, 88);

/* Middle level of the tree: a region lists node groups, a group lists nodes, and a node lists its
   domains and short ids. All levels lie under one outer record and are released with it. */
typedef struct NodeGroupRecord {
    TavoText name;
    TavoList nodes; /* NodeRecord */
} NodeGroupRecord;
TAVO_CHECK_SIZE(NodeGroupRecord, 32);

typedef struct RegionRecord {
    TavoText code;
    TavoText name;
    TavoText trans_name;
    /* Usable and selectable appear twice, here and as usable_now and selectable_now from 72 on.
       They are separate values, so a host should not fill one from the other. */
    uint8_t usable;
    uint8_t selectable;
    uint8_t is_select;
    uint8_t is_favorite;
    uint8_t pad0[4];
    TavoList node_groups; /* NodeGroupRecord */
    uint8_t selectable_now;
    uint8_t locked;
    uint8_t usable_now;
    /* Must be checked before distance_rank, because a rank of 0 cannot be told from an unset field
       otherwise. */
    uint8_t distance_rank_present;
    uint8_t pad1[4];
    int64_t distance_rank;
} RegionRecord;
TAVO_CHECK_SIZE(RegionRecord, 88);
TAVO_CHECK_OFF(RegionRecord, usable, 48);
TAVO_CHECK_OFF(RegionRecord, is_favorite, 51);
TAVO_CHECK_OFF(RegionRecord, node_groups, 56);
TAVO_CHECK_OFF(RegionRecord, selectable_now, 72);
TAVO_CHECK_OFF(RegionRecord, distance_rank_present, 75);
TAVO_CHECK_OFF(RegionRecord, distance_rank, 80);

/* Fields are named by type and order, with the meaning in the side comments. Optional fields have
   a presence byte padded to 8 bytes in front of them, except text3, whose flag at 33 shares its 8
   bytes with flag1. */
typedef struct AppRecord {
    TavoText text1; /* name */
    TavoText text2; /* favicon url */
    uint8_t flag1;  /* selectable */
    uint8_t text3_present;
    uint8_t pad0[6];
    TavoText text3; /* select */
    uint8_t flag2;  /* usable */
    uint8_t flag3;  /* direct */
    uint8_t pad1[6];
    TavoList regions;    /* RegionRecord */
    TavoList text_list1; /* favorites */
    uint8_t text4_present;
    uint8_t pad2[7];
    TavoText text4;      /* restore */
    TavoList text_list2; /* recent */
    uint8_t value1_present;
    uint8_t pad3[7];
    int64_t value1; /* last used at */
    uint8_t value2_present;
    uint8_t pad4[7];
    int64_t value2; /* classify */
    uint8_t text5_present;
    uint8_t pad5[7];
    TavoText text5; /* classify name */
    uint8_t derived[4];
    uint8_t pad6[4];
} AppRecord;
TAVO_CHECK_SIZE(AppRecord, 200);
TAVO_CHECK_OFF(AppRecord, flag1, 32);
TAVO_CHECK_OFF(AppRecord, text3_present, 33);
TAVO_CHECK_OFF(AppRecord, text3, 40);
TAVO_CHECK_OFF(AppRecord, flag2, 56);
TAVO_CHECK_OFF(AppRecord, regions, 64);
TAVO_CHECK_OFF(AppRecord, text_list1, 80);
TAVO_CHECK_OFF(AppRecord, text4_present, 96);
TAVO_CHECK_OFF(AppRecord, text4, 104);
TAVO_CHECK_OFF(AppRecord, text_list2, 120);
TAVO_CHECK_OFF(AppRecord, value1_present, 136);
TAVO_CHECK_OFF(AppRecord, value1, 144);
TAVO_CHECK_OFF(AppRecord, value2_present, 152);
TAVO_CHECK_OFF(AppRecord, value2, 160);
TAVO_CHECK_OFF(AppRecord, text5_present, 168);
TAVO_CHECK_OFF(AppRecord, text5, 176);
TAVO_CHECK_OFF(AppRecord, derived, 192);

typedef struct CataloguePartRecord {
    TavoList global_regions;  /* RegionRecord */
    TavoList local_regions;   /* RegionRecord */
    TavoList foreign_regions; /* RegionRecord */
    TavoList apps;            /* AppRecord */
    /* Elements are 32-bit numbers, so the stride is 4 bytes; the four lists above step by 88 for
       regions and 200 for apps. */
    TavoList display_order;   /* uint32_t */
} CataloguePartRecord;
TAVO_CHECK_SIZE(CataloguePartRecord, 80);
TAVO_CHECK_OFF(CataloguePartRecord, apps, 48);
TAVO_CHECK_OFF(CataloguePartRecord, display_order, 64);

/* Holds three optional texts of 24 bytes each, so pairs starts at 72. */
typedef struct DetailsPartRecord {
    TavoOptionalText text1;
    TavoOptionalText text2;
    TavoOptionalText text3;
    TavoList pairs; /* StringPairRecord */
} DetailsPartRecord;
TAVO_CHECK_SIZE(DetailsPartRecord, 88);
TAVO_CHECK_OFF(DetailsPartRecord, text2, 24);
TAVO_CHECK_OFF(DetailsPartRecord, text3, 48);
TAVO_CHECK_OFF(DetailsPartRecord, pairs, 72);

/* Five groups of 4 bytes make 20, with 4-byte alignment. That odd size matters in VpnInitRecord,
   where the part ends at 548 and four reserved bytes fill the gap up to 552. */
typedef struct RoutingPartRecord {
    uint8_t effective[4];
    uint32_t server_state;
    uint8_t server[4];
    uint32_t local_state;
    uint8_t local[4];
} RoutingPartRecord;
TAVO_CHECK_SIZE(RoutingPartRecord, 20);
TAVO_CHECK_OFF(RoutingPartRecord, server_state, 4);
TAVO_CHECK_OFF(RoutingPartRecord, server, 8);
TAVO_CHECK_OFF(RoutingPartRecord, local_state, 12);
TAVO_CHECK_OFF(RoutingPartRecord, local, 16);

/* Parts are held by pointer here, while VpnInitRecord embeds them by value. Check a pointer before
   following it, and pass the outer record to slot 56, never a part: the parts have no arena of
   their own. */
typedef struct StatePartRecord {
    uint32_t tag;
    uint32_t pad;
    ViewPartRecord* view;
    PresencePartRecord* presence;
    CataloguePartRecord* catalogue;
    DetailsPartRecord* details;
    RoutingPartRecord* routing;
    RecordArena arena;
} StatePartRecord;
TAVO_CHECK_SIZE(StatePartRecord, 144);
TAVO_CHECK_OFF(StatePartRecord, view, 8);
TAVO_CHECK_OFF(StatePartRecord, routing, 40);
TAVO_CHECK_OFF(StatePartRecord, arena, 48);

/* Places the arena right after the 64-byte value. This is the direction in which the type field of
   PrefValueRecord is written as 32 bits. */
typedef struct PrefWriteBackRecord {
    PrefValueRecord value;
    RecordArena arena;
} PrefWriteBackRecord;
TAVO_CHECK_SIZE(PrefWriteBackRecord, 160);

typedef struct UiEventRecord {
    uint32_t kind;
    uint8_t flag;
    uint8_t pad[3];
    TavoText text1;
    TavoText text2;
    RecordArena arena;
} UiEventRecord;
TAVO_CHECK_SIZE(UiEventRecord, 136);
TAVO_CHECK_OFF(UiEventRecord, flag, 4);
TAVO_CHECK_OFF(UiEventRecord, text1, 8);
TAVO_CHECK_OFF(UiEventRecord, text2, 24);

/* Shares its shape with BytesRecord, a 16-byte pair followed by the arena, yet the elements are
   PrefValueRecord with a stride of 64. The kind is what tells such records apart. */
typedef struct PrefListRecord {
    TavoList values; /* PrefValueRecord */
    RecordArena arena;
} PrefListRecord;
TAVO_CHECK_SIZE(PrefListRecord, 112);

typedef struct ProbeStepRecord {
    TavoText stage;
    /* Counted in microseconds, whereas ApiSpeedTestEntryRecord uses milliseconds. A step of 1500
       here corresponds to 1.5 ms, so the units must be converted before the two are compared. */
    uint64_t elapsed_us;
} ProbeStepRecord;
TAVO_CHECK_SIZE(ProbeStepRecord, 24);

typedef struct ProbeReplyRecord {
    /* Lets the host match a reply to a running probe. It has the width of the result of slot 60
       and of the session argument of slots 61 and 62. */
    uint64_t session_id;
    uint32_t outcome;
    uint32_t pad;
    TavoList steps; /* ProbeStepRecord */
    TavoText last_stage;
    TavoText error;
    RecordArena arena;
} ProbeReplyRecord;
TAVO_CHECK_SIZE(ProbeReplyRecord, 160);
TAVO_CHECK_OFF(ProbeReplyRecord, steps, 16);
TAVO_CHECK_OFF(ProbeReplyRecord, last_stage, 32);
TAVO_CHECK_OFF(ProbeReplyRecord, error, 48);

/* Four optional values are each guarded by a presence byte: domain, latency, status and error. A
   latency of 0 or an empty error text is therefore not a sign of absence. */
typedef struct ApiSpeedTestEntryRecord {
    uint32_t endpoint_type;
    uint32_t pad0;
    TavoText key;
    uint8_t domain_present;
    uint8_t pad1[7];
    TavoText domain;
    uint8_t wildcard;
    uint8_t from_base_list;
    uint8_t reused;
    uint8_t selected;
    uint32_t result;
    uint8_t latency_present;
    uint8_t pad2[3];
    uint32_t latency_ms;
    uint32_t elapsed_ms;
    uint8_t status_present;
    /* One byte is enough here, because it moves the 16-bit status from 69 to the even offset 70.
       The status then ends at 72, where error_present begins. */
    uint8_t pad3;
    uint16_t status;
    uint8_t error_present;
    uint8_t pad4[7];
    TavoText error;
} ApiSpeedTestEntryRecord;
TAVO_CHECK_SIZE(ApiSpeedTestEntryRecord, 96);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, key, 8);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, domain_present, 24);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, domain, 32);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, wildcard, 48);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, result, 52);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, latency_present, 56);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, latency_ms, 60);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, elapsed_ms, 64);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, status_present, 68);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, status, 70);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, error_present, 72);
TAVO_CHECK_OFF(ApiSpeedTestEntryRecord, error, 80);

typedef struct ApiSpeedTestRecord {
    uint32_t trigger;
    uint8_t flag;
    uint8_t pad[3];
    TavoList entries; /* ApiSpeedTestEntryRecord */
    RecordArena arena;
} ApiSpeedTestRecord;
TAVO_CHECK_SIZE(ApiSpeedTestRecord, 120);
TAVO_CHECK_OFF(ApiSpeedTestRecord, entries, 8);

/* The type takes a full 32 bits here but one byte in PrefValueRecord, so compare the values rather
   than copying the bytes. */
typedef struct PrefSpec {
    TavoText key;
    uint32_t value_type;
    uint32_t role;
} PrefSpec;
TAVO_CHECK_SIZE(PrefSpec, 24);

/* Returned directly by slot 14 and released through slot 52. That call yields null if it throws,
   so test the pointer before reading the count. The entries must not be used after the release. */
typedef struct PrefSpecList {
    const PrefSpec* entries;
    uint64_t count;
    RecordArena arena;
} PrefSpecList;
TAVO_CHECK_SIZE(PrefSpecList, 112);

/* Returned by slot 13 rather than sent as a reply, so it has no reply kind and uses its own free
   slot, 51. The parts are embedded by value, which means that growing one of them moves each later
   part and the arena at 632, and the number in the free function's name with it. */
typedef struct VpnInitRecord {
    ViewPartRecord view;
    PresencePartRecord presence;
    CataloguePartRecord catalogue;
    DetailsPartRecord details;
    RoutingPartRecord routing;
    uint8_t reserved0[4];
    uint8_t token_present;
    uint8_t pad0[7];
    int64_t user_id;
    TavoText email;
    uint8_t reserved1[48];
    RecordArena arena;
} VpnInitRecord;
TAVO_CHECK_SIZE(VpnInitRecord, 728);
TAVO_CHECK_OFF(VpnInitRecord, presence, 328);
TAVO_CHECK_OFF(VpnInitRecord, catalogue, 360);
TAVO_CHECK_OFF(VpnInitRecord, details, 440);
TAVO_CHECK_OFF(VpnInitRecord, routing, 528);
TAVO_CHECK_OFF(VpnInitRecord, token_present, 552);
TAVO_CHECK_OFF(VpnInitRecord, user_id, 560);
TAVO_CHECK_OFF(VpnInitRecord, email, 568);
TAVO_CHECK_OFF(VpnInitRecord, arena, 632);

/* ---- the operation table ---------------------------------------------------------- */

typedef void (*TavoFreeFn)(void* record);

/* Callers reach a slot by position: slot n lies at byte n * 8, so connect at 25 is found at 200. A
   slot must keep its index once hosts use it, and kTable has to change in the same step. The
   checks below pin the total size and five positions; two slots swapped between those points would
   still pass. */
typedef struct TavoOpTable {
    uint64_t (*tavo_attach)(const AttachRecord* record);                                    /* 0 */
    uint8_t (*transport_init)(uint64_t client, const TransportConfigRecord* config);        /* 1 */
    void (*transport_detach)(uint64_t client);                                              /* 2 */
    uint64_t (*http_request)(uint64_t client, const HttpRequestRecord* request,
                             const SessionHeadersRecord* headers);                          /* 3 */
    /* Free slots take a void pointer, so the compiler cannot notice a record of the wrong kind.
       The caller has to choose the slot from the kind it received. */
    TavoFreeFn free_kind0;                                                                  /* 4 */
    TavoFreeFn free_kind1;                                                                  /* 5 */
    TavoFreeFn free_kind2;                                                                  /* 6 */
    TavoFreeFn free_kind3;                                                                  /* 7 */
    TavoFreeFn free_kind4;                                                                  /* 8 */
    void (*clear_connection_pool)(uint32_t client_kind);                                    /* 9 */
    uint64_t (*select_endpoint)(uint64_t client, int32_t force, const SessionHeadersRecord* headers); /* 10 */
    uint64_t (*switch_endpoint)(uint64_t client, const SwitchEndpointRecord* endpoint,
                                const SessionHeadersRecord* headers);                      /* 11 */
    EndpointListRecord* (*parse_endpoints)(int32_t format, const uint8_t* bytes, uint64_t len); /* 12 */
    VpnInitRecord* (*vpn_init)(uint64_t client, const VpnInitConfig* config);               /* 13 */
    PrefSpecList* (*pref_specs)(void);                                                      /* 14 */
    void (*update_inputs)(const VpnInputsRecord* inputs);                                   /* 15 */
    void (*host_notify)(uint64_t client, uint32_t kind, const uint8_t* text, uint64_t len); /* 16 */
    void (*host_reply)(uint64_t client, uint64_t call_id, const HostReplyRecord* reply);    /* 17 */
    uint64_t (*reserved18)(void);                                                           /* 18 */
    void (*subscribe_events)(uint64_t client);                                              /* 19 */
    BytesRecord* (*selected_optimize_node)(uint32_t scope, const uint8_t* code, uint64_t code_len,
                                           const uint8_t* app, uint64_t app_len);          /* 20 */
    void (*sync_disconnected)(void);                                                        /* 21 */
    void (*set_connect_status)(uint8_t running);                                            /* 22 */
    void (*reset_mode_state)(void);                                                         /* 23 */
    void (*mark_state_ready)(void);                                                         /* 24 */
    uint64_t (*connect)(uint64_t client, const ConnectArgs* args);                          /* 25 */
    uint64_t (*disconnect)(uint64_t client, const DisconnectArgs* args);                    /* 26 */
    uint64_t (*switch_mode)(uint64_t client, const SwitchModeArgs* args);                   /* 27 */
    uint64_t (*select)(uint64_t client, const SelectArgs* args);                            /* 28 */
    uint64_t (*preload_info)(uint64_t client);                                              /* 29 */
    /* The last byte is read by its lowest bit alone, so pass 0 or 1 and not some other non-zero
       number. */
    uint64_t (*set_app_acceleration)(uint64_t client, const uint8_t* app, uint64_t app_len, uint8_t value); /* 30 */
    uint64_t (*remove_app)(uint64_t client, const uint8_t* app, uint64_t app_len, uint8_t block); /* 31 */
    uint64_t (*unblock_app)(uint64_t client, const uint8_t* app, uint64_t app_len);         /* 32 */
    uint64_t (*clear_apps)(uint64_t client, uint8_t block_all);                             /* 33 */
    uint64_t (*add_app)(uint64_t client, const uint8_t* app, uint64_t app_len);             /* 34 */
    uint64_t (*batch_auto_apps)(uint64_t client, const TavoText* names, uint64_t count);    /* 35 */
    uint64_t (*batch_delete_apps)(uint64_t client, const TavoText* names, uint64_t count);  /* 36 */
    uint64_t (*set_app_prefs)(uint64_t client, const AppPrefsArgs* args);                   /* 37 */
    uint64_t (*block_list)(uint64_t client);                                                /* 38 */
    uint64_t (*favorite_region)(uint64_t client, uint32_t scope, const uint8_t* app, uint64_t app_len,
                                const uint8_t* code, uint64_t code_len, uint8_t favorite);  /* 39 */
    uint64_t (*clear_skeins_local)(uint64_t client);                                        /* 40 */
    uint64_t (*select_optimize_node)(uint64_t client, uint32_t scope, const uint8_t* code, uint64_t code_len,
                                     const uint8_t* node, uint64_t node_len, const uint8_t* app,
                                     uint64_t app_len);                                     /* 41 */
    uint64_t (*clear_optimize_node)(uint64_t client, uint32_t scope, const uint8_t* code, uint64_t code_len,
                                    const uint8_t* app, uint64_t app_len);                  /* 42 */
    uint64_t (*set_auto_optimize)(uint64_t client, uint8_t on);                             /* 43 */
    uint64_t (*route_next)(uint64_t client);                                                /* 44 */
    uint64_t (*refresh)(uint64_t client, uint32_t kind, uint8_t flag);                      /* 45 */
    uint64_t (*routing_apply_server)(uint64_t client, const RoutingFeaturesArg* arg);       /* 46 */
    uint64_t (*routing_set_override)(uint64_t client, const RoutingFeaturesArg* arg);       /* 47 */
    uint64_t (*clear_connection_history)(uint64_t client);                                  /* 48 */
    uint64_t (*reset_to_defaults)(uint64_t client);                                         /* 49 */
    uint64_t (*sync_changed_vpn_rules)(uint64_t client);                                    /* 50 */
    TavoFreeFn free_init_record;                                                            /* 51 */
    TavoFreeFn free_pref_spec_list;                                                         /* 52 */
    /* For records returned directly by slots 20 and 62. Bytes that arrive as reply kind 2 belong
       to slot 6. */
    TavoFreeFn free_bytes_record;                                                           /* 53 */
    TavoFreeFn free_kind5;                                                                  /* 54 */
    TavoFreeFn free_kind6;                                                                  /* 55 */
    TavoFreeFn free_kind7;                                                                  /* 56 */
    TavoFreeFn free_kind8;                                                                  /* 57 */
    TavoFreeFn free_kind9;                                                                  /* 58 */
    TavoFreeFn free_kind10;                                                                 /* 59 */
    uint64_t (*probe_start)(uint64_t client, const ProbeRequestRecord* request);            /* 60 */
    void (*probe_cancel)(uint64_t session);                                                 /* 61 */
    BytesRecord* (*probe_stage)(uint64_t session);                                          /* 62 */
    TavoFreeFn free_kind11;                                                                 /* 63 */
    TavoFreeFn free_kind12;                                                                 /* 64 */
} TavoOpTable;
/* Requires 8-byte function pointers: 65 * 8 = 520 bytes. A build with 4-byte pointers stops here
   instead of producing a table the host would misread. */
TAVO_CHECK_SIZE(TavoOpTable, 65 * 8);
TAVO_CHECK_OFF(TavoOpTable, vpn_init, 13 * 8);
TAVO_CHECK_OFF(TavoOpTable, connect, 25 * 8);
TAVO_CHECK_OFF(TavoOpTable, sync_changed_vpn_rules, 50 * 8);
TAVO_CHECK_OFF(TavoOpTable, probe_start, 60 * 8);
TAVO_CHECK_OFF(TavoOpTable, free_kind12, 64 * 8);

/* The only exported symbol. */
const TavoOpTable* zq(void);
/* Pointer type for hosts that look the symbol up at run time. The looked-up address is cast to it,
   and one call then gives the table. */
typedef const TavoOpTable* (*TavoZqFn)(void);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Checks TLS server certificate chains with OpenSSL against compiled-in, extra or caller-supplied
 * roots, and turns the outcome into TrustError values. A check goes through BothVerifier: the
 * WebPKI side runs the path check, and if it passes, the system side runs it again with a clock
 * test and any stapled OCSP response. Both sides hold a RootSet, an X509_STORE filled either at
 * once from parsed roots or on demand from DER. The shared verifier is built on first use from the
 * bundle and the extra roots, then cached until it is reset, so a change to the extra roots must
 * be followed by a reset.
 */
#include "lib/trust/verifier.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "lib/encoding/base64.hpp"
#include "lib/trust/detail.hpp"

namespace tavo::trust {

namespace detail {
extern const char kRootsPem[];
extern const std::size_t kRootsPemSize;
extern const std::size_t kRootsCount;

namespace {
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The bytes of one block's base64 text: white space between digits is allowed,
// "=" only as the padding of the last group; nothing when it is not base64.
std::optional<DerCert> decode_base64_block(std::string_view text) {
  // Line breaks are removed first, so that digits split over lines still form whole groups:
  // "TW\r\nFu" becomes "TWFu". Required padding makes "TQ" fail where "TQ==" gives one byte.
  std::string digits;
  digits.reserve(text.size());
  for (char ch : text)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') digits.push_back(ch);
  auto der = encoding::base64_decode(digits, {encoding::Base64Alphabet::Standard, encoding::Base64Padding::Required});
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&der)) return std::move(*bytes);
  return std::nullopt;
}
}  // namespace

// `expected` only reserves space and does not limit the result. Text outside the markers is
// skipped, and blocks decoded before a bad or unfinished one are kept.
std::vector<DerCert> decode_pem_certificates(std::string_view pem, std::size_t expected) {
  std::vector<DerCert> out;
  out.reserve(expected);
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) break;
    auto der = decode_base64_block(pem.substr(body, end - body));
    if (!der) break;  // as a PEM reader stops at the first block it cannot read
    // An empty body is valid base64 but holds no certificate: it is skipped and reading goes on.
    if (!der->empty()) out.push_back(std::move(*der));
    // The next search starts after this end marker, so the same block is not found twice.
    at = end + kEnd.size();
  }
  return out;
}
}  // namespace detail

namespace {

struct StackFree {
  // Frees the stack and drops one reference to each certificate in it, so the stack must own a
  // reference for each entry.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Null for empty input, for bytes that do not parse and for trailing data. d2i_X509 moves `p` past
// what it read: a 498-byte certificate in a 500-byte buffer leaves it two bytes short of the end,
// and the result is null.
X509Ptr parse_der(DerView der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x != nullptr && p != der.data() + der.size()) {  // trailing bytes
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

std::mutex g_log_mutex;
LogHook g_log_hook;

// Removes one dot at most: "a.test." becomes "a.test", and "." becomes empty, which check_chain
// refuses.
std::string strip_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

bool is_ip_literal(const std::string& name) {
  // 16 bytes hold the larger of the two address forms; the parsed address itself is not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Several OpenSSL codes fold into one kind. For example, a self-signed leaf and a missing issuer
// both mean that no trusted issuer was found. A code without a case keeps OpenSSL's own wording as
// the detail.
TrustError map_verify_error(int code) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return {TrustErrorKind::NotValidForName, {}};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {TrustErrorKind::UnknownIssuer, {}};
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {TrustErrorKind::Expired, {}};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {TrustErrorKind::NotValidYet, {}};
    case X509_V_ERR_INVALID_PURPOSE:
      return {TrustErrorKind::InvalidExtensions, {}};
    case X509_V_ERR_CERT_REVOKED:
      return {TrustErrorKind::Revoked, {}};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return {TrustErrorKind::BadSignature, {}};
    default:
      return {TrustErrorKind::Other, X509_verify_cert_error_string(code)};
  }
}

// True when a stapled response, signed by someone the chain trusts, says the
// end entity is revoked. Anything that does not parse or verify is ignored:
// the chain has been checked already and a response is only extra evidence.
bool ocsp_says_revoked(DerView response, X509* leaf, STACK_OF(X509) * chain, X509_STORE* store) {
  // The chain is the verified one, leaf first, and entry 0 is needed below.
  if (response.empty() || sk_X509_num(chain) < 1) return false;
  const unsigned char* p = response.data();
  OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response.size()));
  if (resp == nullptr) return false;
  bool revoked = false;
  if (OCSP_response_status(resp) == OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    if (OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp)) {
      // The issuer is the entry after the leaf. A chain of one means that the leaf is itself an
      // anchor, so it stands in as its own issuer.
      X509* issuer = sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : leaf;
      // The verified chain helps to find the signer's certificate, and the store supplies the
      // anchors. A status is read only after this succeeds.
      if (OCSP_basic_verify(basic, chain, store, 0) > 0) {
        if (OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer)) {
          int status = -1, reason = 0;
          if (OCSP_resp_find_status(basic, id, &status, &reason, nullptr, nullptr, nullptr) == 1) {
            // A status of "unknown" does not count as revoked.
            revoked = status == V_OCSP_CERTSTATUS_REVOKED;
          }
          OCSP_CERTID_free(id);
        }
      }
      OCSP_BASICRESP_free(basic);
    }
  }
  OCSP_RESPONSE_free(resp);
  // A response that failed to parse or verify may leave entries in the thread's error queue, where
  // later TLS code on the same thread could take them for its own.
  ERR_clear_error();
  return revoked;
}

// The X.509 path check both sides run.
VerifyResult check_chain(X509_STORE* store, const ChainInput& in, bool honour_ocsp) {
  // The steps run from cheap to costly: decoding, the name, the path check, then OCSP. A bad
  // encoding is therefore reported even when the name is wrong as well.
  X509Ptr leaf = parse_der(in.end_entity);
  if (!leaf) return TrustError{TrustErrorKind::BadEncoding, {}};
  X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return TrustError{TrustErrorKind::General, "out of memory"};
  for (DerView der : in.intermediates) {
    X509Ptr c = parse_der(der);
    if (!c) return TrustError{TrustErrorKind::BadEncoding, {}};
    if (sk_X509_push(untrusted.get(), c.get()) <= 0) return TrustError{TrustErrorKind::General, "out of memory"};
    // The stack owns the certificate only after a successful push. Releasing earlier would leak it
    // on failure, and not releasing would free it twice.
    c.release();
  }
  const std::string name = strip_trailing_dot(in.server_name);
  // An empty host would switch OpenSSL's name check off, so it must be refused here and not passed
  // on.
  if (name.empty()) return TrustError{TrustErrorKind::NotValidForName, {}};

  // The context borrows `leaf` and `untrusted`. It is declared after them so that it is destroyed
  // first.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return TrustError{TrustErrorKind::General, "certificate check set-up failed"};
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity dates are compared with the caller's time and not with the system clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(in.now_unix));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_SERVER);
  bool name_set;
  // An address has to match an IP entry of the certificate, while a host name is matched against
  // DNS names; hence the two different setters.
  if (is_ip_literal(name)) {
    name_set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    // A wildcard must fill its whole label: "*.example.test" can match, "x*.example.test" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    name_set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  }
  if (!name_set) {
    ERR_clear_error();
    return TrustError{TrustErrorKind::NotValidForName, {}};
  }
  const int ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return map_verify_error(code);
  }
  if (honour_ocsp && !in.ocsp_response.empty()) {
    // This call returns a stack with references of its own, which is what StackFree expects to
    // release.
    X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    if (chain && ocsp_says_revoked(in.ocsp_response, leaf.get(), chain.get(), store)) {
      return TrustError{TrustErrorKind::Revoked, {}};
    }
  }
  return std::nullopt;
}

// The compiled-in bundle's certificate blocks, base64-decoded to DER. Nothing
// is parsed here: the root sets parse each certificate once, when they are built.
std::vector<DerCert> parse_builtin_pem() {
  return detail::decode_pem_certificates(std::string_view(detail::kRootsPem, detail::kRootsPemSize),
                                         detail::kRootsCount);
}

// Every root parsed; null, with `error` set, when one does not parse.
std::optional<std::vector<X509Ptr>> parse_roots(std::span<const DerView> roots, TrustError* error) {
  std::vector<X509Ptr> out;
  out.reserve(roots.size());
  for (DerView der : roots) {
    X509Ptr x = parse_der(der);
    if (!x) {
      if (error) *error = {TrustErrorKind::BadEncoding, {}};
      ERR_clear_error();
      return std::nullopt;
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Compares addresses and sizes, not contents. Two separate copies of the same bytes count as
// different, which costs a second parse but does not change the outcome.
bool same_list(std::span<const DerView> a, std::span<const DerView> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].data() != b[i].data() || a[i].size() != b[i].size()) return false;
  }
  return true;
}

VerifierOrError pinned_offline_over(const std::vector<X509Ptr>& roots) {
  if (roots.empty()) {
    return {nullptr, TrustError{TrustErrorKind::General, "pinned offline verifier needs at least one root"}};
  }
  TrustError error;
  auto set = RootSet::from_parsed(roots, &error);
  if (!set) return {nullptr, error};
  return {std::make_shared<Verifier>(std::move(set), true), std::nullopt};
}

std::mutex g_extra_mutex;
std::vector<DerCert> g_extra_roots;

// Building the shared verifier takes g_extra_mutex while holding this one. Code that needs both
// must lock in that order, or two threads could deadlock.
std::mutex g_shared_mutex;
std::shared_ptr<const BothVerifier> g_shared;

}  // namespace

// General errors are not about the peer's certificate, so their text is the bare detail, while the
// other kinds carry the "invalid peer certificate" prefix.
std::string TrustError::text() const {
  switch (kind) {
    case TrustErrorKind::BadEncoding: return "invalid peer certificate: bad encoding";
    case TrustErrorKind::NotValidForName: return "invalid peer certificate: not valid for name";
    case TrustErrorKind::UnknownIssuer: return "invalid peer certificate: unknown issuer";
    case TrustErrorKind::Expired: return "invalid peer certificate: expired";
    case TrustErrorKind::NotValidYet: return "invalid peer certificate: not valid yet";
    case TrustErrorKind::InvalidExtensions:
      return "invalid peer certificate: " + std::string(kEkuErrorText);
    case TrustErrorKind::Revoked: return "invalid peer certificate: revoked";
    case TrustErrorKind::BadSignature: return "invalid peer certificate: bad signature";
    case TrustErrorKind::Other: return "invalid peer certificate: " + detail;
    case TrustErrorKind::General: return detail;
  }
  return detail;
}

// Replaces the hook for the whole process; an empty hook turns logging off.
void set_log_hook(LogHook hook) {
  std::lock_guard lock(g_log_mutex);
  g_log_hook = std::move(hook);
}

namespace detail {
// The hook runs with the log mutex held. It must not set a hook or cause another log line, because
// the mutex is not recursive.
void log_error(std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_hook) g_log_hook(target, message);
}
void add_extra_root(DerCert der) {
  std::lock_guard lock(g_extra_mutex);
  g_extra_roots.push_back(std::move(der));
}
void clear_extra_roots() {
  std::lock_guard lock(g_extra_mutex);
  g_extra_roots.clear();
}
// Returns a copy made under the lock, so the caller can go through it while other threads change
// the list.
std::vector<DerCert> extra_roots() {
  std::lock_guard lock(g_extra_mutex);
  return g_extra_roots;
}
// Drops only the cached reference. Threads already holding the verifier keep using it, and the
// next request builds a new one.
void reset_shared_verifier() {
  std::lock_guard lock(g_shared_mutex);
  g_shared.reset();
}
}  // namespace detail

RootSet::~RootSet() {
  // The store is null when its creation failed, because the set is made before its store.
  if (store_ != nullptr) X509_STORE_free(store_);
}

// A store over parsed roots. Each store takes a reference of its own to a
// certificate, so two stores can share one parse.
std::shared_ptr<const RootSet> RootSet::from_parsed(std::span<const X509Ptr> roots, TrustError* error) {
  auto set = std::make_shared<RootSet>();
  set->store_ = X509_STORE_new();
  if (set->store_ == nullptr) {
    if (error) *error = {TrustErrorKind::General, "out of memory"};
    return nullptr;
  }
  for (const X509Ptr& x : roots) {
    // A duplicate root is not an error.
    if (X509_STORE_add_cert(set->store_, x.get()) == 1) ++set->count_;
    // A root that cannot be added is left out of the count and does not fail the build; its error
    // entries are removed.
    ERR_clear_error();
  }
  return set;
}

// Roots kept as DER until a check asks for one. The first lookup reads every root's
// subject name (a small part of each certificate); a root itself is parsed when its
// subject is first asked for, once for every store that shares it.
struct RootSet::OnLookup {
  // Guards the index and the parsed roots, which lookups from several stores and threads share.
  // `ders` is filled before sharing and only read afterwards.
  std::mutex mu;
  std::vector<DerCert> ders;
  bool indexed = false;
  std::vector<X509_NAME*> subjects;  // per root; null when its subject cannot be read
  std::vector<X509Ptr> parsed;       // per root; null until it is asked for

  ~OnLookup() {
    // The names are owned as raw pointers; freeing a null entry does nothing.
    for (X509_NAME* n : subjects) X509_NAME_free(n);
  }
};

namespace {

// The subject name of a certificate's DER, read without parsing the rest of it.
X509_NAME* der_subject(DerView der) {
  const unsigned char* p = der.data();
  const unsigned char* const end = der.data() + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  // Reads one tag and length, moves `at` to the start of the content and leaves the content's size
  // in `len`. It fails when the content would run past the end of the buffer.
  auto header = [&](const unsigned char*& at) {
    if (at >= end) return false;
    const int r = ASN1_get_object(&at, &len, &tag, &cls, end - at);
    return (r & 0x80) == 0 && len >= 0 && len <= end - at;
  };
  // Certificate and TBSCertificate: sequences entered.
  if (!header(p) || tag != V_ASN1_SEQUENCE) return nullptr;
  if (!header(p) || tag != V_ASN1_SEQUENCE) return nullptr;
  // [0] version (optional), then serial number, signature algorithm, issuer and validity.
  for (int field = 0; field < 5; ++field) {
    const unsigned char* at = p;
    if (!header(at)) return nullptr;
    const bool version = cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0;
    // Without a version, `p` stays where it is and the next round reads the same element as the
    // serial number. Five rounds thus skip either version plus four fields, or just the four.
    if (field == 0 && !version) continue;  // no version: this is the serial number
    // Jumps over the content to the next element; `at` already stands behind the header.
    p = at + len;
  }
  const unsigned char* start = p;
  if (!header(p) || tag != V_ASN1_SEQUENCE) return nullptr;
  const unsigned char* q = start;
  // The decoder needs the whole element, header included: a 2-byte header with a 60-byte body
  // gives a length of 62.
  return d2i_X509_NAME(nullptr, &q, (p - start) + len);
}

// One per store, owned by its X509_LOOKUP. The roots behind it are shared, but `added` must be
// separate, because each store needs its own entry for a root.
struct StoreLookup {
  std::shared_ptr<RootSet::OnLookup> roots;
  std::vector<bool> added;  // per root: in this store already
};

// OpenSSL calls this when a store has no certificate yet for a wanted subject. It adds the
// matching roots to that store and then answers from the store. It returns 1 when a root was found
// and 0 otherwise, and 0 for any request that is not for a certificate.
int lookup_by_subject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* self = static_cast<StoreLookup*>(X509_LOOKUP_get_method_data(lu));
  X509_STORE* store = X509_LOOKUP_get_store(lu);
  if (type != X509_LU_X509 || self == nullptr || store == nullptr || name == nullptr) return 0;
  RootSet::OnLookup& r = *self->roots;
  bool found = false;
  {
    std::lock_guard lock(r.mu);
    if (!r.indexed) {
      r.subjects.reserve(r.ders.size());
      for (const DerCert& der : r.ders) r.subjects.push_back(der_subject(der));
      r.parsed.resize(r.ders.size());
      r.indexed = true;
    }
    // The loop does not stop at the first match: roots can share a subject but have different
    // keys, and the path check needs all of them in the store to pick the right one.
    for (std::size_t i = 0; i < r.ders.size(); ++i) {
      if (r.subjects[i] == nullptr || X509_NAME_cmp(r.subjects[i], name) != 0) continue;
      // Parsed once and then shared by the stores. A root that fails to parse stays null and is
      // passed over.
      if (!r.parsed[i]) r.parsed[i] = parse_der(r.ders[i]);
      if (!r.parsed[i]) continue;
      // X509_STORE_add_cert locks the store itself, so it has to run before the explicit store
      // lock below. `added` is changed under the mutex of the shared roots.
      if (!self->added[i]) self->added[i] = X509_STORE_add_cert(store, r.parsed[i].get()) == 1;
      found = found || self->added[i];
    }
    ERR_clear_error();
  }
  if (!found) return 0;
  // The store holds the roots; the answer points at one of them without a reference of
  // its own, as the file and folder lookups answer.
  X509* hit = nullptr;
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* obj =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, const_cast<X509_NAME*>(name));
  if (obj != nullptr) hit = X509_OBJECT_get0_X509(obj);
  const bool set = hit != nullptr && X509_OBJECT_set1_X509(ret, hit) == 1;
  X509_STORE_unlock(store);
  if (!set) return 0;
  // Gives back the reference that set1 took. The certificate stays alive through the store's own
  // reference.
  X509_free(hit);
  return 1;
}

// Runs when the store frees its lookup, and with it drops this store's share of the roots.
void lookup_free(X509_LOOKUP* lu) { delete static_cast<StoreLookup*>(X509_LOOKUP_get_method_data(lu)); }

X509_LOOKUP_METHOD* der_lookup_method() {
  // Built once per process and not freed, since stores keep pointing at it. It is null if the
  // allocation failed, which on_lookup tests for.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tavo compiled-in roots");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, lookup_by_subject);
      X509_LOOKUP_meth_set_free(m, lookup_free);
    }
    return m;
  }();
  return method;
}

}  // namespace

std::shared_ptr<RootSet::OnLookup> RootSet::on_lookup_roots(std::vector<DerCert> ders) {
  auto out = std::make_shared<OnLookup>();
  out->ders = std::move(ders);
  return out;
}

// Makes an empty store with the lookup attached; no certificate is parsed yet. On a null return
// the destructor of `set` frees the store if there was one.
std::shared_ptr<const RootSet> RootSet::on_lookup(std::shared_ptr<OnLookup> shared) {
  X509_LOOKUP_METHOD* method = der_lookup_method();
  if (method == nullptr || !shared) return nullptr;
  auto set = std::make_shared<RootSet>();
  set->store_ = X509_STORE_new();
  if (set->store_ == nullptr) return nullptr;
  X509_LOOKUP* lu = X509_STORE_add_lookup(set->store_, method);
  if (lu == nullptr) return nullptr;
  // The size is read before `shared` is moved from in the next statement.
  const std::size_t n = shared->ders.size();
  auto* data = new StoreLookup{std::move(shared), std::vector<bool>(n, false)};
  // Until this succeeds `data` belongs to this function; afterwards lookup_free deletes it.
  if (X509_LOOKUP_set_method_data(lu, data) != 1) {
    delete data;
    return nullptr;
  }
  // Counts the DER entries, not the roots already in the store, so the size is right before any
  // lookup has run.
  set->count_ = n;
  return set;
}

VerifyResult WebPkiVerifier::verify_server_certificate(const ChainInput& in) const {
  return check_chain(roots_->store(), in, /*honour_ocsp=*/false);
}

std::size_t WebPkiVerifier::root_count() const { return roots_->size(); }

VerifyResult Verifier::verify_server_certificate(const ChainInput& in) const {
  VerifyResult result;
  // A time before the reference epoch is taken as having no usable clock, and the chain is not
  // examined at all.
  if (in.now_unix < kReferenceEpochUnix) {
    result = TrustError{TrustErrorKind::General, std::string(kNoCurrentTimeText)};
  } else {
    // Anchors only and offline: the store holds exactly the pinned roots, and
    // nothing here ever fetches over the network.
    result = check_chain(extra_roots_->store(), in, /*honour_ocsp=*/true);
  }
  if (result) {
    // Any refusal by this side is logged, the clock error included. The caller still gets the
    // error itself.
    detail::log_error(kSystemVerifyTarget, "failed to verify TLS certificate: " + result->text());
  }
  return result;
}

std::size_t Verifier::extra_root_count() const { return extra_roots_ ? extra_roots_->size() : 0; }

std::string Verifier::debug_string() const {
  return "Verifier { extra_roots: " + std::to_string(extra_root_count()) +
         ", crypto_provider: OpenSSL, pinned_offline: " + (pinned_offline_ ? "true" : "false") + " }";
}

VerifierOrError pinned_offline_verifier(std::span<const DerView> roots) {
  // An empty list goes through the shared helper, so both entry points give the same error text.
  if (roots.empty()) return pinned_offline_over({});
  TrustError error;
  auto parsed = parse_roots(roots, &error);
  if (!parsed) return {nullptr, error};
  return pinned_offline_over(*parsed);
}

// A refusal by the WebPKI side is returned at once and the system side does not run, so nothing is
// logged for it. Acceptance needs both sides when the system side exists.
VerifyResult BothVerifier::verify_server_certificate(const ChainInput& in) const {
  if (auto err = webpki_->verify_server_certificate(in)) return err;
  if (system_) return system_->verify_server_certificate(in);
  return std::nullopt;
}

std::string BothVerifier::debug_string() const {
  return "BothVerifier { webpki: WebPkiVerifier { roots: " + std::to_string(webpki_->root_count()) +
         " }, system: " + (system_ ? "Some(" + system_->debug_string() + ")" : std::string("None")) + " }";
}

// Returns the bundle's roots in their order, followed by the extra roots in the order they were
// added. The caller gets its own copy, so the cached list stays unchanged.
std::vector<DerCert> builtin_root_ders() {
  // The compiled-in roots are parsed once per process: rebuilding the shared
  // verifier (after the test roots change) then costs no PEM decoding.
  static const std::vector<DerCert>& parsed = *new std::vector<DerCert>(parse_builtin_pem());
  std::vector<DerCert> out = parsed;
  for (auto& extra : detail::extra_roots()) out.push_back(std::move(extra));
  return out;
}

// Failures on the two sides are treated differently: a bad or empty WebPKI list is returned as an
// error, while a system side that cannot be built is logged and left out.
BothOrError build_trust_verifier(std::span<const DerView> webpki_roots,
                                 std::span<const DerView> system_roots) {
  if (webpki_roots.empty()) {
    return {nullptr, TrustError{TrustErrorKind::General, "no root trust anchors"}};
  }
  TrustError error;
  auto parsed = parse_roots(webpki_roots, &error);
  if (!parsed) return {nullptr, error};
  auto set = RootSet::from_parsed(*parsed, &error);
  if (!set) return {nullptr, error};
  auto webpki = std::make_shared<WebPkiVerifier>(std::move(set));
  // Both sides are usually given the same list: its certificates are then
  // parsed once, for the two stores.
  auto system = same_list(webpki_roots, system_roots) ? pinned_offline_over(*parsed)
                                                      : pinned_offline_verifier(system_roots);
  if (!system.verifier) {
    // The error can be read here because the helpers set it whenever they return no verifier.
    detail::log_error(kTrustTarget, "trust: system verifier unavailable, using WebPKI only: " + system.error->text());
    return {std::make_shared<BothVerifier>(std::move(webpki), nullptr), std::nullopt};
  }
  return {std::make_shared<BothVerifier>(std::move(webpki), std::move(system.verifier)), std::nullopt};
}

std::shared_ptr<const BothVerifier> shared_trust_verifier() {
  // The lock is held during the build, so threads that arrive together wait and receive the same
  // verifier.
  std::lock_guard lock(g_shared_mutex);
  if (!g_shared) {
    std::vector<DerCert> ders = builtin_root_ders();
    if (ders.empty()) throw std::logic_error("webpki verifier over compiled-in Mozilla roots");
    // Both sides over the same roots, kept as DER: a check parses the roots it reaches.
    auto roots = RootSet::on_lookup_roots(std::move(ders));
    // Two stores over one shared set: each fills up on its own, but a root reached by both is
    // parsed once.
    auto webpki_roots = RootSet::on_lookup(roots);
    auto system_roots = RootSet::on_lookup(roots);
    if (!webpki_roots || !system_roots) throw std::logic_error("webpki verifier over compiled-in Mozilla roots");
    g_shared = std::make_shared<BothVerifier>(std::make_shared<WebPkiVerifier>(std::move(webpki_roots)),
                                              std::make_shared<Verifier>(std::move(system_roots), true));
  }
  return g_shared;
}

// Expects the leaf first and the intermediates after it. A failure to build the shared verifier is
// thrown as an exception and reaches the caller as a General error.
VerifyResult verify_chain(std::span<const DerView> chain, std::string_view server_name, std::int64_t now_unix,
                          DerView ocsp_response) {
  if (chain.empty()) return TrustError{TrustErrorKind::BadEncoding, {}};
  ChainInput in;
  in.end_entity = chain.front();
  in.intermediates = chain.subspan(1);
  in.server_name = server_name;
  in.ocsp_response = ocsp_response;
  in.now_unix = now_unix;
  try {
    // The returned pointer holds a reference until the check ends, so a reset by another thread
    // cannot free the verifier in the middle of it.
    return shared_trust_verifier()->verify_server_certificate(in);
  } catch (const std::exception& e) {
    return TrustError{TrustErrorKind::General, e.what()};
  }
}

}  // namespace tavo::trust

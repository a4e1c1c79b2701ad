/*
 * Turns the list of probe URLs into concurrent libcurl transfers and stops at the first answer
 * that counts as a working connection. runConnexProbes gets its function table from curl(), ties
 * one easy handle to one Probe per usable URL and drives them all on the calling thread through a
 * multi handle. The callbacks reach their Probe through the context pointer, and finished
 * transfers go to judgeConnexResponse, which matches hosts with split. Handles hold plain pointers
 * into the probes, so the handles have to be cleaned up first.
 */
#include "tunnel/provider/connex.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <map>
#include <memory>

#include "lib/loader/library.hpp"
#include "tunnel/provider/text.hpp"

namespace tavo::tunnel {

namespace {

struct UrlParts {
  std::string scheme, host, path;
  int port = 0;
};

// Cuts the URL by position, without decoding it. An authority of user@host:8443 gives host and
// 8443, and a path of /a?b gives /a. Without "://" the fields stay empty and the port 0;
// runConnexProbes skips such an entry by its empty host.
UrlParts split(const std::string& url) {
  UrlParts p;
  auto s = url.find("://");
  if (s == std::string::npos) return p;
  p.scheme = url.substr(0, s);
  auto rest = url.substr(s + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  p.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto q = p.path.find_first_of("?#");
  if (q != std::string::npos) p.path = p.path.substr(0, q);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    p.host = authority.substr(0, colon);
    p.port = std::atoi(authority.substr(colon + 1).c_str());
  } else {
    p.host = authority;
  }
  // A missing port, or one that atoi reads as 0, becomes the scheme's default, because the resolve
  // entry built later needs a real number.
  if (!p.port) p.port = p.scheme == "https" ? 443 : 80;
  return p;
}

// libcurl is loaded by the first check, not with the daemon: with the libraries it brings
// (Kerberos, LDAP, SSH, RTMP, PSL) it keeps about a megabyte and a half resident, and the
// check runs only when the user asks for one.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library, loaded and initialised once; none when it cannot be loaded.
const Curl* curl() {
  // The static initialiser runs once even when threads arrive together. Its result is kept, null
  // included, so a failed load is not tried again in this process.
  static const Curl* loaded = []() -> const Curl* {
    static const loader::RuntimeLibrary lib("libcurl.so.4");
    static Curl c{};
    const bool found =
        lib.bind(c.global_init, "curl_global_init") && lib.bind(c.multi_init, "curl_multi_init") &&
        lib.bind(c.multi_add_handle, "curl_multi_add_handle") && lib.bind(c.multi_perform, "curl_multi_perform") &&
        lib.bind(c.multi_info_read, "curl_multi_info_read") && lib.bind(c.multi_poll, "curl_multi_poll") &&
        lib.bind(c.multi_remove_handle, "curl_multi_remove_handle") &&
        lib.bind(c.multi_cleanup, "curl_multi_cleanup") && lib.bind(c.easy_init, "curl_easy_init") &&
        lib.bind(c.easy_setopt, "curl_easy_setopt") && lib.bind(c.easy_getinfo, "curl_easy_getinfo") &&
        lib.bind(c.easy_cleanup, "curl_easy_cleanup") && lib.bind(c.slist_append, "curl_slist_append") &&
        lib.bind(c.slist_free_all, "curl_slist_free_all");
    // The table is handed out only when all the symbols were bound, so callers need not test
    // single pointers.
    if (!found || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &c;
  }();
  return loaded;
}

// State of one transfer. curl keeps raw pointers to it, so it lives behind a unique_ptr and does
// not move when the vector grows. `curl` must be set before destruction, since the destructor
// calls through it.
struct Probe {
  std::string url;
  std::string body;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  const ConnexSettings* settings = nullptr;
  const Curl* curl = nullptr;
  ~Probe() {
    curl->slist_free_all(headers);
    curl->slist_free_all(resolve);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* ctx) {
  auto* p = static_cast<Probe*>(ctx);
  // Past 1 MiB the data is dropped but still reported as taken: a smaller return value would make
  // curl abort the transfer with a write error.
  if (p->body.size() < (1u << 20)) p->body.append(data, size * n);
  return size * n;
}

int on_socket(void* ctx, curl_socket_t fd, curlsocktype) {
  auto* p = static_cast<Probe*>(ctx);
  if (p->settings->prepare_socket) p->settings->prepare_socket(fd);
  return CURL_SOCKOPT_OK;
}

}  // namespace

// The expected texts are tied to positions 1, 2, 4 and 5 of `urls`, so reordering that list
// changes the verdicts. A missing position gives an empty host, which cannot match a non-empty
// one.
bool judgeConnexResponse(const std::string& url, long status, const std::string& raw_body,
                         const std::vector<std::string>& urls) {
  std::string body = trim(raw_body);
  bool ok_range = status >= 200 && status <= 399;
  // Needs exactly 204: a login page's 200 or a redirect's 302 fails here, though both lie within
  // ok_range.
  if (url.find("/generate_204") != std::string::npos) return status == 204;
  UrlParts u = split(url);
  auto target = [&](std::size_t i) { return i < urls.size() ? split(urls[i]) : UrlParts{}; };
  if (!u.host.empty() && u.host == target(1).host) return ok_range && body == "Success";
  if (!u.host.empty() && u.host == target(2).host) return ok_range && body == "Microsoft Connect Test";
  if (!u.host.empty() && u.host == target(4).host) return ok_range && body == "Microsoft NCSI";
  if (!u.host.empty() && u.host == target(5).host && u.path == target(5).path)
    return ok_range && body.find("Success") != std::string::npos;
  return ok_range;
}

bool runConnexProbes(const ConnexSettings& settings) {
  const Curl* api = curl();
  if (!api) return false;  // no library: no probe can answer
  CURLM* multi = api->multi_init();
  if (!multi) return false;
  std::vector<std::unique_ptr<Probe>> probes;
  std::map<CURL*, Probe*> by_handle;
  for (const auto& url : settings.urls) {
    UrlParts parts = split(url);
    if (parts.host.empty() || (parts.scheme != "http" && parts.scheme != "https")) continue;
    auto probe = std::make_unique<Probe>();
    probe->url = url;
    probe->settings = &settings;
    probe->curl = api;
    CURL* e = api->easy_init();
    if (!e) continue;
    api->easy_setopt(e, CURLOPT_URL, url.c_str());
    api->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // The limit covers the whole transfer, which is what ends the loop below when nothing answers.
    api->easy_setopt(e, CURLOPT_TIMEOUT_MS, settings.timeout_ms);
    api->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, settings.timeout_ms);
    api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    api->easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // A redirect stays visible as its own 3xx status instead of being replaced by the page it
    // leads to.
    api->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    api->easy_setopt(e, CURLOPT_WRITEDATA, probe.get());
    api->easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
    api->easy_setopt(e, CURLOPT_SOCKOPTDATA, probe.get());
    probe->headers = api->slist_append(probe->headers, "Connection: close");
    probe->headers = api->slist_append(probe->headers, "Cache-Control: no-cache");
    if (url.find("/generate_204") != std::string::npos)
      probe->headers = api->slist_append(probe->headers, "Range: bytes=0-0");
    api->easy_setopt(e, CURLOPT_HTTPHEADER, probe->headers);
    if (settings.resolve) {
      in_addr literal{};
      // An IPv4 literal needs no lookup. For a name, the first address found is pinned for this
      // host and port, so curl does not ask its own resolver.
      if (inet_pton(AF_INET, parts.host.c_str(), &literal) != 1) {
        auto ips = settings.resolve(parts.host);
        if (ips.empty()) {
          api->easy_cleanup(e);
          continue;  // a name that cannot be looked up is a failed probe
        }
        std::string entry = parts.host + ":" + std::to_string(parts.port) + ":" + ips.front();
        probe->resolve = api->slist_append(probe->resolve, entry.c_str());
        api->easy_setopt(e, CURLOPT_RESOLVE, probe->resolve);
      }
    }
    api->multi_add_handle(multi, e);
    by_handle[e] = probe.get();
    probes.push_back(std::move(probe));
  }
  bool success = false;
  // Starts from the number of added handles: with no usable URL the loop is skipped and the result
  // is false.
  int running = static_cast<int>(by_handle.size());
  while (running > 0 && !success) {
    api->multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = api->multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Probe* p = by_handle[m->easy_handle];
      long status = 0;
      api->easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      // A body that is not valid UTF-8 is judged as empty, so it fails a text comparison but can
      // still pass a rule that looks at the status alone.
      if (m->data.result == CURLE_OK && p &&
          judgeConnexResponse(p->url, status, valid_utf8(p->body) ? p->body : "", settings.urls))
        success = true;
    }
    // Sleeps until a socket is ready, for at most 100 ms, instead of spinning.
    if (running > 0 && !success) api->multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Also cuts short the transfers still running after a success. Each handle leaves the multi
  // handle before it is freed, and the probes go last, when the function returns.
  for (auto& [e, p] : by_handle) {
    api->multi_remove_handle(multi, e);
    api->easy_cleanup(e);
  }
  api->multi_cleanup(multi);
  return success;
}

}  // namespace tavo::tunnel

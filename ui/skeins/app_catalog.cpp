/*
 * Fetches the application catalogue and turns its JSON reply into items, or into no result at all.
 * fetchAppCatalog flattens the reply to a map for parseAppCatalogResponse, which reads the
 * envelope and sends each entry of "apps" through parseCatalogItem. A wrong type throws
 * CatalogShapeError, which ends in the fetch callback as a log line and an empty optional, so one
 * bad item discards the whole reply.
 */
#include "ui/skeins/app_catalog.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/shell/logger.hpp"

namespace tavo::ui::skeins {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw CatalogShapeError("catalogue reply: " + what); }

// Missing and null both give nullopt; only a present value of another type is an error.
std::optional<std::string> optText(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

bool flag(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) refuse(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

// A JSON number as an integer, truncated towards zero (clamped to the 64-bit range).
std::int64_t truncated(const OrderedJson& v, const char* key) {
  // Integers skip the double path, which would lose digits above 2^53. An unsigned value past
  // INT64_MAX is clamped here, as reading it as signed would turn it negative.
  if (v.is_number_integer()) return v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                                        ? INT64_MAX
                                        : v.get<std::int64_t>();
  if (!v.is_number_float()) refuse(std::string("\"") + key + "\" is not a number");
  const double d = std::trunc(v.get<double>());
  // NaN would fail both range tests below and reach the cast.
  if (std::isnan(d)) refuse(std::string("\"") + key + "\" is not a number");
  // The limit is 2^63, the nearest double to INT64_MAX. Casting a double outside the 64-bit range
  // is undefined behaviour, so both ends are cut off first; 3.9 becomes 3 and -3.9 becomes -3.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

AppCatalogItem parseCatalogItem(const OrderedJson& item) {
  if (!item.is_object()) refuse("an application is not an object");
  AppCatalogItem a;
  a.name = optText(item, "name").value_or("");
  a.faviconUrl = optText(item, "favicon_url");
  if (auto it = item.find("classify"); it != item.end() && !it->is_null()) a.classify = truncated(*it, "classify");
  a.classifyName = optText(item, "classify_name").value_or("");
  if (auto it = item.find("aliases"); it != item.end() && !it->is_null()) {
    if (!it->is_array()) refuse("\"aliases\" is not a list");
    for (const auto& alias : *it) {
      if (!alias.is_string()) refuse("an alias is not a text");
      a.aliases.push_back(alias.get<std::string>());
    }
  }
  a.available = flag(item, "available");
  a.blocked = flag(item, "blocked");
  a.display = flag(item, "display");
  return a;
}

AppCatalogResponse parseAppCatalogResponse(const OrderedJson& m) {
  if (!m.is_object()) refuse("not a map");
  AppCatalogResponse r;
  auto id = m.find("id"), status = m.find("http_status");
  if (id == m.end() || !id->is_number()) refuse("\"id\" is not a number");
  if (status == m.end() || !status->is_number()) refuse("\"http_status\" is not a number");
  r.head.id = truncated(*id, "id");
  // Clamped before the cast, so that a huge status ends at the int limit instead of wrapping to a
  // plausible one.
  r.head.httpStatus = static_cast<int>(std::clamp<std::int64_t>(truncated(*status, "http_status"), INT32_MIN, INT32_MAX));
  // A missing or null code stays empty and is not read as 0, which fetchAppCatalog would take for
  // success.
  if (auto c = m.find("code"); c != m.end() && !c->is_null()) {
    if (!c->is_number()) refuse("\"code\" is not a number");
    r.head.code = truncated(*c, "code");
  }
  if (auto msg = m.find("message"); msg == m.end() || !msg->is_string()) refuse("\"message\" is not a text");
  else r.head.message = msg->get<std::string>();
  if (auto n = m.find("name"); n != m.end() && n->is_string()) r.head.name = n->get<std::string>();
  auto data = m.find("data");
  if (data == m.end() || !data->is_object()) refuse("\"data\" is not a map");
  r.head.data = *data;
  if (auto apps = m.find("apps"); apps != m.end() && !apps->is_null()) {
    if (!apps->is_array()) refuse("\"apps\" is not a list");
    r.apps.reserve(apps->size());
    for (const auto& item : *apps) r.apps.push_back(parseCatalogItem(item));
  }
  return r;
}

void fetchAppCatalog(HttpClient& client, std::function<void(kit::AppCatalogStore::Items)> done) {
  client.apiGet("getAppCatalog", kAppCatalogPath, ApiGetOptions{}, [done = std::move(done)](ApiOutcome o) {
    // Each path through this callback calls done once. A failed transport may still carry a
    // response, whose "error" text is preferred over its message for the log.
    if (!o.response || o.transportFailed) {  // no reply of the service
      std::string error = o.stateError;
      if (o.response) {
        const auto it = o.response->data.find("error");
        error = it != o.response->data.end() && it->is_string() ? it->get<std::string>() : o.response->message;
      }
      logError("[AppCatalog] load failed", error);
      return done(std::nullopt);
    }
    AppCatalogResponse r;
    // Caught below as std::exception, so errors of the JSON library are handled like
    // CatalogShapeError and do not leave the callback.
    try {
      r = parseAppCatalogResponse(apiResponseToMap(*o.response));
    } catch (const std::exception& e) {
      logError("[AppCatalog] load failed", e.what());
      return done(std::nullopt);
    }
    // A reply the service refused (any status, a code other than 0 or none) fails quietly.
    if (!r.head.code || *r.head.code != 0) return done(std::nullopt);
    // Without an "apps" key this is an empty list, which differs from the nullopt of a failure.
    done(std::move(r.apps));
  });
}

}  // namespace tavo::ui::skeins

/*
 * Turns a requested location into the page to show. resolveNavigation applies routeRedirect until
 * it has nothing more to change, then matchLocation compares the final path with the route table
 * segment by segment and picks the page for the UI variant. Queries and path parameters are
 * percent-decoded on the way into the match result. The session, upgrade and region state comes in
 * through RedirectInputs, and the route table is the only data kept between calls. parseUri
 * handles absolute links separately and shares only the query parser.
 */
#include "ui/shell/router.hpp"

#include <cctype>

#include <charconv>

namespace tavo::ui {

const std::vector<RouteSpec>& buildRouteTable() {
  // The table is built once and never changed, so RouteMatch can hold a plain pointer to an entry.
  // matchLocation takes the first entry that fits, which makes the order count if two patterns can
  // match the same path. The columns are path, name, default page, desktop page and TV page.
  static const std::vector<RouteSpec> table = {
      {"/home", "home", "HomePage", "DesktopHomePage", "TvHomePage"},
      {"/node_select", "node_select", "TvRegionListPage", "", ""},
      {"/tv_apps", "tv_apps", "TvAppsPage", "", ""},
      {"/tv_apps/add", "tv_apps_add", "TvAddAppPage", "", ""},
      {"/about", "about", "AboutPage", "", ""},
      {"/acknowledgement", "acknowledgement", "AcknowledgementsPage", "", ""},
      {"/acknowledgement/:package", "acknowledgement_item", "AcknowledgementItemPage", "", ""},
      {"/add_vpn_config", "add_vpn_config", "VpnConfigPromptPage", "", ""},
      {"/add_vpn_config_retry", "add_vpn_config_retry", "VpnConfigRetryPage", "", ""},
      {"/debug", "debug", "DebugToolsPage", "", ""},
      {"/debug/connections", "debug_connections", "ConnectionsViewerPage", "", ""},
      {"/help", "help", "HelpPage", "", ""},
      {"/language_select", "language_select", "LanguageSelectPage", "", ""},
      {"/log_view", "log_view", "LogViewPage", "", ""},
      {"/must_update", "must_update", "MustUpdatePage", "", ""},
      {"/network_setting", "network_setting", "NetworkSettingPage", "", ""},
      {"/profile", "profile", "ProfilePage", "DesktopProfilePage", ""},
      {"/protocol/:name", "protocol", "LegalDocumentPage", "", ""},
      {"/report", "report", "ReportPage", "", "TvReportPage"},
      {"/setting", "setting", "SettingPage", "", "TvSettingsPage"},
      {"/delete_account", "delete_account", "DeleteAccountPage", "", "TvDeleteAccountPage"},
      {"/share", "share", "SharePage", "", ""},
      {"/tv_scan", "tv_scan", "TvScanPage", "", ""},
      {"/unavailable_country", "unavailable_country", "UnavailableCountryPage", "", ""},
      {"/notification_detail", "notification_detail", "NotificationDetailPage", "", ""},
      {"/login", "login", "SignInChoicePage", "", ""},
      {"/login/:type/:step", "login_step", "SignInChoicePage", "", ""},
      {"/splash", "splash", "SplashPage", "", ""},
      {"/settings", "", "SettingsTabPage", "", ""},
  };
  return table;
}

// Returns a reference into the given spec, so the spec must outlive its use.
const std::string& builderFor(const RouteSpec& spec, UiVariant v) {
  if (v == UiVariant::desktop && !spec.desktopPage.empty()) return spec.desktopPage;
  if (v == UiVariant::tv && !spec.tvPage.empty()) return spec.tvPage;
  return spec.page;
}

static std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes the size so that the text after the last slash is always added, even when
  // empty. "/login/email/1" gives "", "login", "email" and "1". The empty first segment appears in
  // patterns and locations alike, so they still line up.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Decodes "%20" and turns a plus sign into a space. An escape that is cut short or not
// hexadecimal, such as "%4" or "%zz", is kept as written.
static std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must be consumed. Otherwise "%4g" would be accepted as 4 and lose its last
      // character.
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string part = query.substr(i, j - i);
    // The part is split at the first equals sign before decoding, so an encoded "%26" or "%3D"
    // stays inside its key or value. A part without an equals sign becomes a key with empty text,
    // and empty parts, as in "a&&b", are skipped.
    auto eq = part.find('=');
    if (!part.empty()) {
      if (eq == std::string::npos) out[percentDecode(part)] = "";
      else out[percentDecode(part.substr(0, eq))] = percentDecode(part.substr(eq + 1));
    }
    i = j + 1;
  }
  return out;
}

std::optional<ParsedUri> parseUri(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ParsedUri u;
  // The scheme must start with a letter and may go on with letters, digits, plus, minus or dot. It
  // is stored in lower case, so callers can compare it directly.
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string rest = text.substr(colon + 1);
  // The fragment goes before the query is looked for, so a question mark after "#" does not start
  // a query.
  if (auto h = rest.find('#'); h != std::string::npos) rest.resize(h);
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.hasQuery = true;
    u.query = parseQuery(rest.substr(q + 1));
    rest.resize(q);
  }
  if (rest.rfind("//", 0) == 0) {
    const auto slash = rest.find('/', 2);
    u.host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    for (auto& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  if (u.host.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  u.path = rest;
  return u;
}

RouteMatch matchLocation(const std::string& location, UiVariant v) {
  RouteMatch m;
  std::string loc = location;
  if (auto h = loc.find('#'); h != std::string::npos) loc.resize(h);
  std::string query;
  if (auto q = loc.find('?'); q != std::string::npos) {
    query = loc.substr(q + 1);
    loc.resize(q);
  }
  // One trailing slash is ignored, so "/about/" finds "/about". The length check keeps a bare "/"
  // from becoming empty.
  if (loc.size() > 1 && loc.back() == '/') loc.pop_back();
  // Location and query are filled in before the search, so they are available even when no route
  // matches. In that case spec stays null and page stays empty.
  m.location = loc;
  m.query = parseQuery(query);
  const auto locSeg = segments(loc);
  for (const auto& spec : buildRouteTable()) {
    const auto pat = segments(spec.path);
    if (pat.size() != locSeg.size()) continue;
    // The parameters are collected afresh for each candidate, so a pattern that fails halfway
    // leaves none behind.
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t k = 0; k < pat.size() && ok; ++k) {
      if (!pat[k].empty() && pat[k][0] == ':') {
        // A parameter must have text: "/login//1" does not match "/login/:type/:step".
        if (locSeg[k].empty()) ok = false;
        else params[pat[k].substr(1)] = percentDecode(locSeg[k]);
      } else if (pat[k] != locSeg[k]) {
        ok = false;
      }
    }
    if (!ok) continue;
    m.spec = &spec;
    m.pathParams = std::move(params);
    m.page = builderFor(spec, v);
    // Sign-in routes replace the page from the table with one chosen by type and step.
    // "/login/email/2" shows EmailCodePage on mobile and desktop, and plain "/login" passes empty
    // texts and gets the choice page.
    if (spec.name == "login" || spec.name == "login_step") {
      auto t = m.pathParams.find("type");
      auto s = m.pathParams.find("step");
      // The TV layout's sign-in page holds its own steps.
      if (v == UiVariant::tv) m.page = "TvSignInPage";
      else m.page = signInPageFor(t == m.pathParams.end() ? "" : t->second, s == m.pathParams.end() ? "" : s->second);
    }
    break;
  }
  return m;
}

std::string signInPageFor(const std::string& type, const std::string& step) {
  int n = 0;
  auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), n);
  // The whole step must be a number. "2x" or an empty step becomes 0 and leads to the choice page.
  if (ec != std::errc() || p != step.data() + step.size()) n = 0;
  if (type == "email" && n == 1) return "EmailEntryPage";
  if (type == "email" && n == 2) return "EmailCodePage";
  return "SignInChoicePage";
}

std::string pathParamOrEmpty(const RouteMatch& m, const std::string& name) {
  auto it = m.pathParams.find(name);
  return it == m.pathParams.end() ? std::string() : it->second;
}

TvRegionLane laneFromQuery(const RouteMatch& m) {
  auto it = m.query.find("lane");
  if (it == m.query.end()) return TvRegionLane::global;
  return fromValueName<TvRegionLane>(it->second).value_or(TvRegionLane::global);
}

std::string extraText(const std::optional<nlohmann::json>& extra) {
  return extra && extra->is_string() ? extra->get<std::string>() : std::string();
}

static bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Expects a path without a query, because three of the four checks compare the whole text. The
// login check goes by prefix and so covers the step routes too.
bool usesAppFrame(const std::string& path) {
  return !(path == "/splash" || startsWith(path, "/login") || path == "/unavailable_country" ||
           path == "/must_update");
}

// The order of the checks sets their priority: data-collection links, exempt pages, forced
// upgrade, blocked region, then sign-in. Each check returns nothing once its own target is
// reached, which is what ends the loop in resolveNavigation.
std::optional<std::string> routeRedirect(const std::string& location, const RedirectInputs& in) {
  // Data-collection links: tavo://tavo.android/... and tavo://tavo.ios/...
  for (const char* host : {"tavo://tavo.android", "tavo://tavo.ios"}) {
    if (!startsWith(location, host)) continue;
    std::string rest = location.substr(std::string(host).size());
    if (auto q = rest.find_first_of("?#"); q != std::string::npos) rest.resize(q);
    if (rest == "/data_c011ecti0n_0ff") {
      // This branch acts as well as redirects, so merely resolving the link turns data collection
      // off. Going to "/splash" afterwards keeps it from running again in the next round.
      in.setDataCollectionLink("data_c011ecti0n_0ff");
      in.setDataCollectionSwitch(false);
      return std::string("/splash");
    }
    // A location never switches data collection on by itself: that takes the user's press on
    // the settings header's marker.
    if (rest == "/data_c011ecti0n_0n") return std::string("/splash");
  }
  std::string path = location;
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  // These pages stay reachable during a forced upgrade, in a blocked region and without a session.
  if (path == "/log_view" || path == "/splash" || path == "/network_setting") return std::nullopt;
  if (in.mustUpgrade) return path == "/must_update" ? std::nullopt : std::optional<std::string>("/must_update");
  // A session token lifts the region block, so only signed-out users are sent away.
  if (in.isForbidRegion && in.sessionToken.empty())
    return path == "/unavailable_country" ? std::nullopt : std::optional<std::string>("/unavailable_country");
  if (in.sessionToken.empty()) {
    // Skipping sign-in opens the other pages, but sharing and reporting still need a session, as
    // the next check enforces.
    if (!startsWith(path, "/login") && !in.haveSkipLogin) return std::string("/login");
    if (startsWith(path, "/share") || startsWith(path, "/report")) return std::string("/login");
  }
  return std::nullopt;
}

NavigationResult resolveNavigation(const std::string& location, const RedirectInputs& in, UiVariant v) {
  NavigationResult r;
  // An empty location or "/" has no route of its own and starts at the splash page.
  std::string loc = location.empty() || location == "/" ? std::string("/splash") : location;
  int redirects = 0;
  while (auto next = routeRedirect(loc, in)) {
    if (*next == loc) break;
    // The sixth redirect in a row is not followed. The location reached by the fifth is still
    // matched, and the flag tells the caller that the chain was cut.
    if (++redirects > 5) {
      r.redirectLimit = true;
      break;
    }
    loc = *next;
  }
  r.location = loc;
  r.match = matchLocation(loc, v);
  return r;
}

}  // namespace tavo::ui

#pragma once
// The route table, location matching and the redirect hook.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui {

enum class UiVariant { mobile, desktop, tv };

struct RouteSpec {
  std::string path;  // with ":name" parameters
  std::string name;
  std::string page;         // page shown by default
  std::string desktopPage;  // empty: the default page
  std::string tvPage;       // empty: the default page
};

const std::vector<RouteSpec>& buildRouteTable();
const std::string& builderFor(const RouteSpec& spec, UiVariant v);

struct RouteMatch {
  const RouteSpec* spec = nullptr;
  std::string location;  // path without query
  std::map<std::string, std::string> pathParams;
  std::map<std::string, std::string> query;
  std::string page;  // the page to show for the UI variant
};

// The query of a link or location: "a=1&b=x%20y" -> {a: "1", b: "x y"} (later keys win).
std::map<std::string, std::string> parseQuery(const std::string& query);

// An absolute link ("tavo://tavo.macos/google_login?id_token=..."): none when the text has no
// valid scheme.
struct ParsedUri {
  std::string scheme, host, path;
  bool hasQuery = false;
  std::map<std::string, std::string> query;
};
std::optional<ParsedUri> parseUri(const std::string& text);

// Splits "path?query" and finds the route; spec is null when no route matches.
RouteMatch matchLocation(const std::string& location, UiVariant v);

bool usesAppFrame(const std::string& path);

// Page inputs read from a navigation: a path parameter (the empty text when missing), the
// lane of "/node_select" from its query "lane" (global when missing or unknown), and the
// text extra value of "/log_view" (the empty text when the extra value is not a text).
std::string pathParamOrEmpty(const RouteMatch& m, const std::string& name);
TvRegionLane laneFromQuery(const RouteMatch& m);
std::string extraText(const std::optional<nlohmann::json>& extra);

// What the redirect hook reads and may do.
struct RedirectInputs {
  bool mustUpgrade = false;
  bool isForbidRegion = false;
  std::string sessionToken;
  bool haveSkipLogin = false;
  Hook<void(bool value)> setDataCollectionSwitch;  // started, not awaited
  Hook<void(const std::string&)> setDataCollectionLink;
};

// The location to go to instead, or nothing.
std::optional<std::string> routeRedirect(const std::string& location, const RedirectInputs& in);

// The sign-in page chosen by type and step.
std::string signInPageFor(const std::string& type, const std::string& step);

struct NavigationResult {
  std::string location;  // final location after redirects
  RouteMatch match;
  bool redirectLimit = false;  // more than 5 redirects in a row
};
// Runs the redirect hook (at most 5 redirects in a row) and matches the final location.
NavigationResult resolveNavigation(const std::string& location, const RedirectInputs& in, UiVariant v);

}  // namespace tavo::ui

#pragma once
// Small fixtures shared by the account tests.
#include "ui/account/login_completion.hpp"
#include "ui/shell/api_client.hpp"

namespace tavo::ui::account::testing {

// A service reply envelope: HTTP 200 with this code, message and data fields.
inline ApiResponse reply(std::int64_t code, OrderedJson data = OrderedJson::object(), const std::string& message = "") {
  ApiResponse r;
  r.httpStatus = 200;
  r.code = code;
  r.message = message;
  r.data = std::move(data);
  return r;
}

// A login completion over these stores for tests that watch only the stored session: the
// user-info refresh answers a code that changes nothing, the VPN refreshes finish at once, and
// the other steps do nothing.
inline LoginCompletionDeps quietCompletionDeps(KeyValueStore& kv, AuthStore& auth, UiPrefsStore& ui,
                                               SessionStore& session) {
  return LoginCompletionDeps{
      .kv = kv,
      .auth = auth,
      .ui = ui,
      .session = session,
      .loginCachePath = [] { return std::string(); },
      .scheduleAnalyticsFlush = [] {},
      .track = [](const std::string&, const OrderedJson&) {},
      .invalidateInvite = [] {},
      .getUserInfo =
          [](std::function<void(std::optional<UserInfo>, std::string)> done) {
            UserInfo info;
            info.code = 1;
            done(info, "");
          },
      .goLocation = [](const std::string&) {},
      .postNotice = [](const UiNotice&) {},
      .refreshNodeRegions = [](std::function<void()> done) { done(); },
      .loadTunnelData = [](std::function<void()> done) { done(); },
      .refreshTray = [] {},
  };
}

}  // namespace tavo::ui::account::testing

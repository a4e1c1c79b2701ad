// The dependency structs of the shell, the bridges, the settings, the diagnostics, the kit, the
// home and the account cannot be built with a hook left out: a missing member does not compile,
// and an empty function given at run time is refused.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <type_traits>

#include "ui/account/account_deletion.hpp"
#include "ui/account/invite_controller.hpp"
#include "ui/account/login_completion.hpp"
#include "ui/account/notices.hpp"
#include "ui/account/sign_out.hpp"
#include "ui/account/signin/browser_sign_in.hpp"
#include "ui/account/signin/email_login.hpp"
#include "ui/account/tv/tv_qr_login.hpp"
#include "ui/account/tv/tv_scan.hpp"
#include "ui/account/tv/tv_sign_in.hpp"
#include "ui/bridges/host_events.hpp"
#include "ui/bridges/lifecycle.hpp"
#include "ui/bridges/sign_in_callbacks.hpp"
#include "ui/bridges/transport.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/bridges/vpn_bridge.hpp"
#include "ui/diagnostics/connections_viewer.hpp"
#include "ui/diagnostics/debug_tools.hpp"
#include "ui/diagnostics/endpoint_switch.hpp"
#include "ui/diagnostics/report.hpp"
#include "ui/home/page/power_switch.hpp"
#include "ui/home/page/sheet_gestures.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/kit/fireworks_driver.hpp"
#include "ui/kit/screen_hooks.hpp"
#include "ui/kit/ui_kit.hpp"
#include "ui/kit/virtual_line_list.hpp"
#include "ui/settings/desktop/prompts.hpp"
#include "ui/settings/desktop/tray_controller.hpp"
#include "ui/settings/desktop/window_controls.hpp"
#include "ui/settings/screen_blocks.hpp"
#include "ui/settings/settings_pages.hpp"
#include "ui/settings/vpn_permission.hpp"
#include "ui/shell/analytics.hpp"
#include "ui/shell/app_config_coordinator.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/network_provider.hpp"
#include "ui/shell/router.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/skeins/app_sheet.hpp"
#include "ui/skeins/request_page.hpp"

namespace tavo::ui {
namespace {

// Without a default, a member left out of a designated initialiser is an error.
template <class... T>
constexpr bool noneDefaultConstructible = (!std::is_default_constructible_v<T> && ...);
// The fold joins the types with &&, so one default-constructible struct fails the whole group. A
// struct passes as soon as one member has neither a default constructor nor an initialiser. Other
// members may still be optional: the router tests build a RedirectInputs without mustUpgrade, but
// with both of its hooks.
static_assert(noneDefaultConstructible<bridges::LifecycleDeps, bridges::SplashDeps, bridges::VpnActionsDeps,
                                       bridges::VpnBridgeDeps, bridges::TransportHooks,
                                       bridges::SpeedTestReportDeps, bridges::NativeEventRouterDeps,
                                       bridges::AppLinksDeps, bridges::ThirdPartyLoginDeps, AppConfigDeps,
                                       NetworkLockDeps, NetworkProviderDeps, AnalyticsDeps, RedirectInputs,
                                       home::RuntimeHooks, home::RuntimeDeps, home::SheetSnapOnRelease::Sheet>);
// A struct that gains its first required hook belongs in one of these lists; a struct whose
// members all have defaults would not compile here.
static_assert(noneDefaultConstructible<settings::PromptDeps, settings::TrayControllerDeps, settings::WindowControlDeps,
                                       settings::Socks5Deps, settings::LanguageSelectDeps, settings::RegionRetryDeps,
                                       settings::VpnPermissionDeps, settings::ConfirmSheetState::Deps,
                                       skeins::RequestPageDeps, skeins::AppFeedbackDeps>);
// Nested Deps types count like free-standing ones, since the trait looks at the struct itself and
// not at the class around it.
static_assert(noneDefaultConstructible<diagnostics::LogWorkDeps, diagnostics::ReportDeps, diagnostics::DebugToolsDeps,
                                       diagnostics::EndpointSwitchDeps, diagnostics::ConnectionsViewerState::Deps>);
// The check happens entirely at compile time, so no kit object is created and no hook is called.
static_assert(noneDefaultConstructible<kit::NoticeToastTiming::Deps, kit::VirtualLineList::Deps,
                                       kit::PowerSwitchHooks::Deps, kit::FireworksDriver::Hooks,
                                       home::PowerSwitchCallbacks>);
// Giving every member of one of these structs a default would stop the build here, before a caller
// could leave a hook out unnoticed.
static_assert(noneDefaultConstructible<account::InviteControllerDeps, account::InviteCodeServiceDeps,
                                       account::InviteCodeSheetDeps, account::LoginCompletionDeps,
                                       account::BrowserSignInDeps, account::EmailLoginDeps, account::ProfileDeps,
                                       account::TvSignInDeps, account::TvQrLoginDeps, account::TvScanDeps,
                                       account::AccountDeletionDeps, account::NoticePresenterDeps>);
// Nothing empty converts into a hook or a reference.
static_assert(!std::is_constructible_v<Hook<void()>, std::nullptr_t>);
// A Ref has no empty state to start from, so a struct holding one without an initialiser cannot be
// default-constructed either.
static_assert(!std::is_default_constructible_v<Ref<int>>);
// This covers the literal nullptr, whose type is known to the compiler. A null int* has the same
// type as a good pointer, so it can be refused only at run time, as the test below shows.
static_assert(!std::is_constructible_v<Ref<int>, std::nullptr_t>);
// A hook takes only what it can call with its arguments.
static_assert(!std::is_constructible_v<Hook<void(int)>, std::function<void(std::string)>>);

TEST(RequiredHooks, AnEmptyFunctionOrANullObjectIsRefusedWhereTheStructIsBuilt) {
  // An empty std::function has the right signature and therefore compiles as a hook argument; the
  // constructor has to look at the value and throw.
  std::function<void()> unset;
  EXPECT_THROW(Hook<void()>{unset}, std::invalid_argument);
  // The variable has type int*, not std::nullptr_t, which is what gets it past the compile-time
  // check and into the throwing constructor.
  int* none = nullptr;
  EXPECT_THROW(Ref<int>{none}, std::invalid_argument);
  int calls = 0;
  // A plain lambda converts without a cast, which lets the deps structs be filled with lambdas
  // directly.
  Hook<int(int)> twice = [&](int v) {
    ++calls;
    return 2 * v;
  };
  // Copying a hook must not call it, and the copy works on the same captured counter: one call of
  // copy(21) gives 42 and leaves calls at 1.
  Hook<int(int)> copy = twice;
  EXPECT_EQ(copy(21), 42);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavo::ui

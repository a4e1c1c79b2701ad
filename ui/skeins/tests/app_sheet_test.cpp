// The application sheet: what its rows show for an application, and the removal from it.
#include "ui/skeins/app_sheet.hpp"

#include <gtest/gtest.h>

#include "ui/shell/logger.hpp"

namespace tavo::ui::skeins {
namespace {

VpnSnapshot snapshot() {
  VpnSnapshot s;
  s.connect.status = ConnectStatus::connected;
  s.view.mode = VpnMode::advance;
  s.routing.effective.apps = true;
  VpnApp mail;
  mail.name = "Mail";
  mail.flag57 = true;
  VpnRegion japan;
  japan.code = "jp";
  japan.name = "Japan";
  mail.regions.push_back(japan);
  VpnApp tube;
  tube.name = "Tube";
  s.catalog.apps = {mail, tube};
  return s;
}

TEST(AppSheet, RowsFollowTheApplicationsRoute) {
  using R = AppSheetView::Route;
  struct Case {
    const char* what;
    std::function<void(VpnSnapshot&)> edit;
    std::string app;
    R route;
    std::string autoNode, region;
    bool allowDirect, green;
  };
  const Case cases[] = {
      {"no route", [](VpnSnapshot&) {}, "Mail", R::none, "", "", true, true},
      {"ready is no route", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "Ready"; }, "Mail", R::none, "", "", true, true},
      {"automatic with its node",
       [](VpnSnapshot& s) {
         s.view.appCodes["Mail"] = "intelligent";
         s.view.appAutoCodes["Mail"] = "us-3";
         s.autoNode.appAuto["Mail"] = "x\u30FBNew York";
       },
       "Mail", R::automatic, "New York", "", true, true},
      {"fastest highlights the automatic row", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "FASTEST"; }, "Mail",
       R::automatic, "", "", true, true},
      {"direct", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "direct"; }, "Mail", R::direct, "", "", true, true},
      {"a region of its own list", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "JP"; }, "Mail", R::region, "", "Japan",
       true, true},
      {"disconnected marks in white",
       [](VpnSnapshot& s) {
         s.connect.status = ConnectStatus::connecting;
         s.view.appCodes["Tube"] = "de";
         s.view.appNames["Tube"] = "Germany";
       },
       "Tube", R::region, "", "Germany", false, false},
      {"removed meanwhile: shown by its name", [](VpnSnapshot&) {}, "Gone", R::none, "", "", false, true},
  };
  for (const auto& c : cases) {
    VpnSnapshot s = snapshot();
    c.edit(s);
    const AppSheetView v = appSheetView(s, c.app);
    EXPECT_EQ(v.name, c.app) << c.what;
    EXPECT_EQ(v.route, c.route) << c.what;
    EXPECT_EQ(v.autoNode, c.autoNode) << c.what;
    EXPECT_EQ(v.regionName, c.region) << c.what;
    EXPECT_EQ(v.allowDirect, c.allowDirect) << c.what;
    EXPECT_EQ(v.connected, c.green) << c.what;
  }
  VpnSnapshot s = snapshot();
  s.routing.effective.international = true;
  EXPECT_TRUE(appSheetView(s, "Mail").international);
}

struct Shell : SkeinsShell {
  bool user = true;
  std::vector<std::string> events;
  bool signedIn() const override { return user; }
  void showLoading() override { events.push_back("overlay on"); }
  void hideLoading() override { events.push_back("overlay off"); }
  void notice(const ActionNotice& n) override {
    std::string e = "notice " + (n.text ? *n.text : n.key);
    for (const auto& [k, v] : n.params) e += " " + k + "=" + v;
    events.push_back(e);
  }
  void goLogin() override { events.push_back("/login"); }
  void refreshTrayMenu() override { events.push_back("tray"); }
  void reloadCatalogue() override {}
  void refreshConnectStatus() override {}
  bool appDiscovery() const override { return true; }
};

ApiResponse answer(std::optional<std::int64_t> code, std::string message = "") {
  ApiResponse r;
  r.httpStatus = 200;
  r.code = code;
  r.message = std::move(message);
  return r;
}

TEST(AppSheet, RemovalAnswersOnceByTheResponse) {
  appLogger().resetForTests();
  using H = HomeAppRemovalResult;
  struct Case {
    const char* what;
    bool block;
    std::optional<ActionReply> reply;  // none: the action raises
    H want;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"removed", false, ActionReply::of(answer(0)), H::removed,
       {"overlay on", "overlay off", "notice home_app_deleted app=Mail", "tray"}},
      {"blocked", true, ActionReply::of(answer(0)), H::removed,
       {"overlay on", "overlay off", "notice home_app_blocked_location app=Mail", "tray"}},
      {"sign-in expired", false, ActionReply::of(answer(20001)), H::unauthorized, {"overlay on", "overlay off", "/login"}},
      {"refused: its message, the sheet stays", true, ActionReply::of(answer(5, "busy")), H::failed,
       {"overlay on", "overlay off", "notice busy"}},
      {"no response", false, ActionReply::raised("gone"), H::failed, {"overlay on", "overlay off", "notice global_error"}},
      {"the action raises", false, std::nullopt, H::failed, {"overlay on", "overlay off", "notice global_error"}},
  };
  for (const auto& c : cases) {
    Shell shell;
    std::vector<H> results;
    std::vector<std::pair<std::string, bool>> sent;
    removeFromAppSheet(
        shell, [] { return true; }, "Mail", c.block,
        [&](std::function<void(ActionReply)> done) {
          if (!c.reply) throw std::runtime_error("not ready");
          sent.emplace_back("Mail", c.block);
          done(*c.reply);
        },
        [&](H r) { results.push_back(r); });
    EXPECT_EQ(results, std::vector<H>{c.want}) << c.what;
    EXPECT_EQ(shell.events, c.events) << c.what;
    if (c.reply) {
      EXPECT_EQ(sent, (std::vector<std::pair<std::string, bool>>{{"Mail", c.block}})) << c.what;
    }
  }
}

TEST(AppSheet, RemovalWithoutSignInGoesToSignInAndSendsNothing) {
  Shell shell;
  shell.user = false;
  int sent = 0;
  std::vector<HomeAppRemovalResult> results;
  removeFromAppSheet(
      shell, [] { return true; }, "Mail", true, [&](auto) { ++sent; },
      [&](HomeAppRemovalResult r) { results.push_back(r); });
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(shell.events, std::vector<std::string>{"/login"});
  EXPECT_EQ(results, std::vector<HomeAppRemovalResult>{HomeAppRemovalResult::unauthorized});
}

TEST(AppSheet, ConfirmationTextsByKind) {
  EXPECT_EQ(appRemovalTexts(true).titleKey, "home_app_block_title_location");
  EXPECT_EQ(appRemovalTexts(true).confirmKey, "home_app_delete_block_location");
  EXPECT_EQ(appRemovalTexts(false).bodyKey, "app_remove_description");
  EXPECT_EQ(appRemovalTexts(false).confirmKey, "app_library_remove");
}

}  // namespace
}  // namespace tavo::ui::skeins

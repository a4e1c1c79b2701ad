/*
 * Checks the functions that turn a VPN snapshot into a tray menu: the items and their order, check
 * marks, labels, JSON form and the action behind each key. Menus are built directly from snapshots
 * made by the helpers, with no controller or tray involved. Item ids come from a counter that all
 * builds share, so the id test sets it first and the other tests do not depend on particular ids.
 * Keys are looked up on the top level only, and nested nodes are reached through an item's
 * submenu.
 */
#include "ui/settings/desktop/tray_menu.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::settings {
namespace {

// Texts show their key in brackets, so every lookup is visible.
std::string tr(const std::string& key) { return "[" + key + "]"; }

// An item without a key, such as a separator, appears as a hyphen, so a comparison also covers
// where the separators stand.
std::vector<std::string> keysOf(const std::vector<TrayMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.key.value_or("-"));
  return out;
}
// Returns a reference into the given menu, so pass a named menu that outlives the result, not a
// temporary.
const TrayMenuItem& item(const TrayMenu& m, const std::string& key) {
  for (const auto& it : m.items)
    if (it.key == key) return it;
  throw std::runtime_error("no item " + key);
}

VpnRegion region(std::string code, std::string name, bool favourite = false) {
  VpnRegion r;
  r.code = std::move(code);
  r.name = std::move(name);
  r.isFavorite = favourite;
  return r;
}

VpnSnapshot snapshot(VpnMode mode, ConnectStatus status, RoutingFeatures f = {true, true, true, true}) {
  VpnSnapshot s;
  s.view.mode = mode;
  s.connect.status = status;
  s.routing.effective = f;
  // The list is out of display order on purpose, with the favourite in the middle and one
  // lower-case code, so the builder's sorting and its handling of codes show in the result.
  s.catalog.globalRegions = {region("US", "United States"), region("JP", "Japan", true), region("at", "Austria")};
  s.catalog.foreignRegions = {region("SG", "Singapore")};
  return s;
}

TEST(TrayMenu, ItemIdsRunFrom1024To65534AndWrap) {
  // The counter outlives a single build, so it is set just below its upper end to reach the wrap
  // within a few calls.
  resetTrayItemIdsForTests(65533);
  EXPECT_EQ(nextTrayItemId(), 65533);
  EXPECT_EQ(nextTrayItemId(), 65534);
  EXPECT_EQ(nextTrayItemId(), 1024);
  EXPECT_EQ(nextTrayItemId(), 1025);
  // A rebuilt menu carries new ids.
  const auto a = buildSignedOutTrayMenu("please_sign_in", "[hide_window]", tr);
  const auto b = buildSignedOutTrayMenu("please_sign_in", "[hide_window]", tr);
  // A signed-out menu has four items and the separator takes an id too, so the next build starts 4
  // higher.
  EXPECT_EQ(a.items[0].id + 4, b.items[0].id);
}

TEST(TrayMenu, SerialisedSeparatorAndShortcutItems) {
  const auto m = buildSignedOutTrayMenu("please_log_in_first", "[display_window]", tr);
  ASSERT_EQ(keysOf(m.items), (std::vector<std::string>{"login", "-", "toggle_window", "exit_app"}));
  const auto sep = trayItemToJson(m.items[1]);
  std::vector<std::string> keys;
  for (auto it = sep.begin(); it != sep.end(); ++it) keys.push_back(it.key());
  // Order is compared as well as names, and the list is complete: a separator writes no key and no
  // shortcut fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "label", "disabled", "closeOnClick", "showSubmenu",
                                            "refreshTimestamp"}));
  EXPECT_EQ(sep["label"], "");
  EXPECT_EQ(sep["disabled"], true);
  const auto login = trayItemToJson(m.items[0]);
  EXPECT_EQ(login["label"], "[please_log_in_first]");
  EXPECT_EQ(login["disabled"], true);
  const auto quit = trayItemToJson(m.items[3]);
  EXPECT_EQ(quit["keyEquivalent"], "q");
  EXPECT_EQ(quit["keyEquivalentModifierMask"], 1048576);
  EXPECT_EQ(trayMenuToJson(m.items)["items"].size(), 4u);
}

TEST(TrayMenu, ItemsPerModeFeaturesAndState) {
  struct Case {
    const char* name;
    VpnMode mode;
    ConnectStatus status;
    RoutingFeatures f;
    std::vector<std::string> keys;
  };
  // With all features off, the mode entries go but both separators stay, so two hyphens stand side
  // by side in the first case.
  const Case cases[] = {
      {"no features", VpnMode::advance, ConnectStatus::connected, {false, false, false, false},
       {"disconnect", "-", "-", "toggle_window", "exit_app"}},
      {"global mode hides the fast lanes", VpnMode::global, ConnectStatus::disconnected, {true, true, true, true},
       {"connect", "-", "global_mode", "smart_mode", "-", "toggle_window", "exit_app"}},
      {"connecting still offers connect", VpnMode::advance, ConnectStatus::connecting, {true, true, true, true},
       {"connect", "-", "global_mode", "smart_mode", "advance_foreign_title", "advance_app_title", "-",
        "toggle_window", "exit_app"}},
      {"fast without international", VpnMode::advance, ConnectStatus::connected, {false, true, false, true},
       {"disconnect", "-", "smart_mode", "advance_app_title", "-", "toggle_window", "exit_app"}},
  };
  for (const auto& c : cases) {
    const auto m = buildTrayMenu(snapshot(c.mode, c.status, c.f), "[hide_window]", tr);
    EXPECT_EQ(keysOf(m.items), c.keys) << c.name;
  }
  const auto adv = buildTrayMenu(snapshot(VpnMode::advance, ConnectStatus::connected), "[hide_window]", tr);
  EXPECT_EQ(item(adv, "disconnect").rightText, "[on]");
  // While another mode is active, global_mode is a plain checkbox. In global mode itself it
  // becomes the submenu with the nodes.
  EXPECT_EQ(item(adv, "global_mode").type, "checkbox");
  EXPECT_EQ(item(adv, "global_mode").checked, false);
  EXPECT_EQ(item(adv, "smart_mode").checked, true);
  // The three bytes are the ideographic space U+3000 in UTF-8, placed in front of the translated
  // text.
  EXPECT_EQ(item(adv, "advance_foreign_title").label, "\xE3\x80\x80[advance_foreign_title]");
  EXPECT_FALSE(item(adv, "advance_foreign_title").closeOnClick);
}

TEST(TrayMenu, GlobalNodeListOrderAndAutoLabel) {
  auto s = snapshot(VpnMode::global, ConnectStatus::connected);
  // A stored name that must not win: neither the right-hand text nor the Auto entry uses it while
  // no node is chosen.
  s.view.globalName = "Stored";
  s.autoNode.globalAuto = "Tokyo 3";
  const auto m = buildTrayMenu(s, "[hide_window]", tr);
  const auto& g = item(m, "global_mode");
  EXPECT_EQ(g.type, "submenu");
  EXPECT_TRUE(g.closeOnClick);
  EXPECT_EQ(g.checked, true);
  EXPECT_EQ(g.rightText, "[auto]");  // taken as if disconnected
  ASSERT_TRUE(g.submenu);
  // The favourite first, then Auto, then by name without regard to case.
  EXPECT_EQ(keysOf(*g.submenu), (std::vector<std::string>{"global_node_JP", "global_node_intelligent",
                                                           "global_node_at", "global_node_US"}));
  EXPECT_EQ((*g.submenu)[1].label, "Tokyo 3");  // checked Auto shows the chosen node while connected
  EXPECT_EQ((*g.submenu)[1].checked, true);
  // The code is kept exactly as the region list gives it, lower case included. The application
  // part is empty for a global node.
  EXPECT_EQ(m.actions.at("global_node_at"), (TrayAction{TrayAction::Kind::globalNode, "", "at"}));

  // A region list that has "intelligent" itself gets no extra Auto; the selection matches
  // without regard to case.
  s.catalog.globalRegions.push_back(region("intelligent", "Smart"));
  s.view.globalCode = "jp";
  const auto m2 = buildTrayMenu(s, "[hide_window]", tr);
  const auto& sub = *item(m2, "global_mode").submenu;
  // Three regions plus the list's own "intelligent" make 4. An added Auto entry would make it 5.
  EXPECT_EQ(sub.size(), 4u);
  EXPECT_EQ(sub[0].checked, true);  // JP
}

TEST(TrayMenu, ApplicationsWithUnderscoresAndDirectRoutes) {
  auto s = snapshot(VpnMode::advance, ConnectStatus::connected);
  VpnApp mail;
  mail.name = "my_mail";
  mail.flag57 = true;  // offers a direct route
  mail.regions = {region("US_east", "US East")};
  VpnApp video;
  // No regions and no direct route, so its submenu shrinks to the Auto entry alone.
  video.name = "video";
  s.catalog.apps = {mail, video};
  s.view.appCodes = {{"my_mail", "direct"}};
  s.view.appLearnMode = AppLearnMode::stopped;
  const auto m = buildTrayMenu(s, "[hide_window]", tr);
  const auto& apps = item(m, "advance_app_title");
  // Counts the applications listed, including video, for which nothing is selected.
  EXPECT_EQ(apps.rightText, "2");
  // With the learn mode stopped the entry is disabled, yet it keeps its count and its submenu.
  EXPECT_TRUE(apps.disabled);
  ASSERT_EQ(apps.submenu->size(), 2u);
  const auto& mailItem = (*apps.submenu)[0];
  EXPECT_EQ(mailItem.key, "advance_app_my_mail");
  EXPECT_EQ(mailItem.rightText, "[direct]");
  EXPECT_EQ(keysOf(*mailItem.submenu), (std::vector<std::string>{"app_node_my_mail_intelligent", "app_node_my_mail_direct",
                                                                  "app_node_my_mail_US_east"}));
  // Index 1 is the direct entry, which stands between Auto and the regions.
  EXPECT_EQ((*mailItem.submenu)[1].checked, true);
  // The key's action names the application and the region, underscores and all.
  EXPECT_EQ(m.actions.at("app_node_my_mail_US_east"), (TrayAction{TrayAction::Kind::appNode, "my_mail", "US_east"}));
  // No selection: "ready", no direct entry without the offer, the not-accelerated text.
  const auto& videoItem = (*apps.submenu)[1];
  EXPECT_EQ(videoItem.rightText, "[home_app_not_accelerated]");
  EXPECT_EQ(keysOf(*videoItem.submenu), (std::vector<std::string>{"app_node_video_intelligent"}));
}

TEST(TrayMenu, RouteLabels) {
  struct Case { const char* code; ConnectStatus st; const char* fallback; const char* want; };
  // The special codes match without regard to case. The fallback text is used for a plain code
  // such as JP, and for "intelligent" only while connected and when it is not empty: connecting
  // with "Tokyo" still gives the auto text.
  const Case cases[] = {
      {"intelligent", ConnectStatus::connected, "Tokyo", "Tokyo"},
      {"Intelligent", ConnectStatus::connected, "", "[auto]"},
      {"intelligent", ConnectStatus::connecting, "Tokyo", "[auto]"},
      {"DIRECT", ConnectStatus::disconnected, "x", "[direct]"},
      {"fastest", ConnectStatus::disconnected, "x", "[fastest]"},
      {"ready", ConnectStatus::connected, "x", "[home_app_not_accelerated]"},
      {"JP", ConnectStatus::connected, "Japan", "Japan"},
  };
  for (const auto& c : cases) EXPECT_EQ(routeModeLabel(c.code, c.st, c.fallback, tr), c.want) << c.code;
}

}  // namespace
}  // namespace tavo::ui::settings

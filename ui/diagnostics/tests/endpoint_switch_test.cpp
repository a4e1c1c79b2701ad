/*
 * Checks the texts shown for an endpoint, then the switching flow with its fetch, dialog, apply
 * and notice. The hooks append to one event list, so each expected list fixes the order of the
 * steps as well as their presence. They answer at once, except that a fetch can be held back to
 * look at the loading state or made to throw. The panel and TV variants share the same hooks and
 * differ in what follows a successful apply.
 */
#include "ui/diagnostics/endpoint_switch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavo::ui::diagnostics {
namespace {

// Type 0 is described by its URL alone; the other fields keep their defaults.
BusinessEndpoint https(const std::string& url) {
  BusinessEndpoint e;
  e.type = 0;
  e.url = url;
  return e;
}
// Type 1 and type 2 use the same fields and the same description, "domain (ip:port)"; the type
// changes the kind name only.
BusinessEndpoint vless(const std::string& domain, const std::string& ip, std::uint16_t port, std::uint32_t type = 1) {
  BusinessEndpoint e;
  e.type = type;
  e.domain = domain;
  e.ip = ip;
  e.port = port;
  return e;
}

TEST(EndpointText, KindsDescriptionsAndTheCurrentEntry) {
  EXPECT_EQ(endpointKindName(https("x")), "HTTPS");
  EXPECT_EQ(endpointKindName(vless("d", "1.2.3.4", 443)), "VLESS");
  EXPECT_EQ(endpointKindName(vless("d", "1.2.3.4", 443, 2)), "NO_DNS");
  EXPECT_EQ(endpointDescription(https("https://api.example.net")), "https://api.example.net");
  EXPECT_EQ(endpointDescription(vless("d", "1.2.3.4", 443)), "d (1.2.3.4:443)");
  // An endpoint is present but not flagged as current, so the text falls back to "None" instead of
  // taking the first entry.
  EXPECT_EQ(currentEndpointText({{https("a"), false}}), "Current:\nNone");
  EXPECT_EQ(currentEndpointText({{https("a"), false}, {vless("d", "1.2.3.4", 8443, 2), true}}),
            "Current:\n[Current] NO_DNS\nd (1.2.3.4:8443)");
}

struct Switch : ::testing::Test {
  std::vector<std::string> events;
  // The first entry is the current one. pick is an index into this list, so its default of 1
  // chooses the other entry and leads to a request.
  std::vector<BusinessEndpointChoice> list = {{https("https://a"), true}, {vless("b", "10.0.0.2", 443), false}};
  // Keeps the callback of a held fetch; a test calls it to let that load finish.
  std::function<void(std::vector<BusinessEndpointChoice>)> heldFetch;
  bool holdFetch = false, throwFetch = false, applyOk = true, mounted = true;
  std::optional<std::size_t> pick = 1;
  int overlay = 0;
  std::unique_ptr<EndpointSwitch> sw;

  void SetUp() override {
    EndpointSwitchDeps d{
        .fetch =
            [this](bool refresh, auto done) {
              // Noted before the throw, so a failed fetch still shows up in the events.
              events.push_back(std::string("fetch:") + (refresh ? "refresh" : "cached"));
              if (throwFetch) throw std::runtime_error("core gone");
              if (holdFetch)
                heldFetch = done;
              else
                done(list);
            },
        .apply =
            [this](const BusinessEndpoint& e, auto done) {
              events.push_back("apply:" + endpointDescription(e));
              done(applyOk);
            },
        .choose =
            [this](const auto& l, auto done) {
              events.push_back("dialog:" + std::to_string(l.size()));
              if (pick)
                done(l.at(*pick));
              else
                done(std::nullopt);
            },
        .showOverlay = [this] { ++overlay; },
        .hideOverlay = [this] { --overlay; },
        .translate = [](const std::string& k) { return k; },
        .notify = [this](const std::string& t, const std::string& kind) { events.push_back(kind + ":" + t); },
        .mounted = [this] { return mounted; },
        .changed = [] {},
    };
    sw = std::make_unique<EndpointSwitch>(std::move(d));
  }
};

TEST_F(Switch, OneLoadAtATimeAndTheRowSaysLoading) {
  holdFetch = true;
  EXPECT_EQ(sw->rowLabel(), "Switch Business Endpoint");
  sw->load(false);
  EXPECT_EQ(sw->rowLabel(), "Loading Business Endpoints...");
  sw->load(true);  // ignored while the first runs
  EXPECT_EQ(events, std::vector<std::string>{"fetch:cached"});
  // Ends the first load. The second never reached the hook, so there is no other callback to
  // answer.
  heldFetch(list);
  EXPECT_FALSE(sw->loading());
  EXPECT_EQ(sw->endpoints().size(), 2u);
  // A failed load keeps the earlier list and says so.
  holdFetch = false;
  // The exception comes straight out of the hook, and load has to turn it into a notice and leave
  // the loading state.
  throwFetch = true;
  sw->load(true);
  EXPECT_EQ(events.back(), "error:notice_endpoints_load_failed");
  EXPECT_EQ(sw->endpoints().size(), 2u);
  EXPECT_FALSE(sw->loading());
}

TEST_F(Switch, PanelVariant) {
  struct Case {
    std::vector<BusinessEndpointChoice> list;
    std::optional<std::size_t> pick;
    bool applyOk;
    std::vector<std::string> want;
  };
  // The rows hold copies of list, so the loop can assign the first row's empty list to the fixture
  // without emptying the later rows. In that first row the dialog must not open, or pick 0 would
  // be out of range. In the last, the cached fetch comes after the apply and before the success
  // notice.
  const std::vector<Case> cases = {
      {{}, 0, true, {"fetch:refresh", "info:notice_endpoints_unavailable"}},
      {list, std::nullopt, true, {"fetch:refresh", "dialog:2"}},
      {list, 0, true, {"fetch:refresh", "dialog:2"}},  // the current entry: no request
      {list, 1, false, {"fetch:refresh", "dialog:2", "apply:b (10.0.0.2:443)", "error:notice_endpoint_switch_failed"}},
      {list, 1, true, {"fetch:refresh", "dialog:2", "apply:b (10.0.0.2:443)", "fetch:cached", "success:notice_endpoint_switched"}},
  };
  for (const auto& c : cases) {
    events.clear();
    list = c.list;
    pick = c.pick;
    applyOk = c.applyOk;
    bool finished = false;
    sw->switchEndpoint([&] { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(events, c.want);
    // Checked in each round, so an overlay left open by one outcome shows up in its own case.
    EXPECT_EQ(overlay, 0);
  }
}

// After the apply there is no "fetch:cached", unlike in the panel variant, and the fetched list is
// used for the dialog without being kept in endpoints().
TEST_F(Switch, TvVariantReloadsNothingAndKeepsNoList) {
  sw->switchEndpointTv();
  EXPECT_EQ(events, (std::vector<std::string>{"fetch:refresh", "dialog:2", "apply:b (10.0.0.2:443)", "success:notice_endpoint_switched"}));
  EXPECT_TRUE(sw->endpoints().empty());
  events.clear();
  throwFetch = true;
  sw->switchEndpointTv();
  // A failed fetch ends the flow with the notice: no dialog, no apply, and the overlay is down
  // again.
  EXPECT_EQ(events, (std::vector<std::string>{"fetch:refresh", "error:notice_endpoints_load_failed"}));
  EXPECT_EQ(overlay, 0);
}

}  // namespace
}  // namespace tavo::ui::diagnostics

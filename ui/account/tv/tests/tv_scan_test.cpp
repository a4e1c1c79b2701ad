// The scanner side of the TV QR sign-in, from a decoded code on: the code's prefix, the notice
// for foreign codes at most every 3 s, the service's answers, the dialog's three answers, a page
// that goes while a request runs, and the pinch zoom's bounds.
#include "ui/account/tv/tv_scan.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "ui/account/tests/account_test_support.hpp"

namespace tavo::ui::account {
namespace {

using testing::reply;

// Runs the scan handler against recorded callbacks. Requests wait until answer() serves them and
// the dialog stays open until a test calls dialogDone, so a test can step in between any two
// stages of a scan.
struct ScanFixture : ::testing::Test {
  struct Sent {
    std::string name;
    bool flag;
    OrderedJson body;
    ServiceReply done;
  };
  std::deque<Sent> pending;
  std::vector<std::string> names;
  std::vector<OrderedJson> bodies;
  std::vector<std::string> errors, notices;
  std::vector<std::string> dialogs;
  // The open dialog's callback: true confirms, false refuses, and no value means it was dismissed.
  std::function<void(std::optional<bool>)> dialogDone;
  std::int64_t now = 0;
  int closed = 0;
  std::vector<double> zooms;
  std::unique_ptr<TvScanHandler> scan;

  void SetUp() override {
    TvScanDeps d{
        .post =
            [this](const std::string& name, const std::string&, bool flag, OrderedJson body, ServiceReply done) {
              names.push_back(name);
              // Copied before the next line moves the body into the queue.
              bodies.push_back(body);
              pending.push_back({name, flag, std::move(body), std::move(done)});
            },
        .monotonicMs = [this] { return now; },
        .tr =
            [](const std::string& key, const TextParams& p) {
              // Writes the key and its parameters out, as in "<key name=value>", so that tests can
              // check what was filled in.
              std::string out = "<" + key;
              for (const auto& [k, v] : p) out += " " + k + "=" + v;
              return out + ">";
            },
        .userEmail = [] { return std::string("me@example.com"); },
        .errorText = [this](const std::string& t) { errors.push_back(t); },
        .notice = [this](const std::string& key, bool ok) { notices.push_back(key + (ok ? "+" : "-")); },
        .showDialog =
            [this](const std::string& title, const std::string& message, const std::string& confirm,
                   std::function<void(std::optional<bool>)> done) {
              // Title, message and button joined by bars, so one string comparison covers the
              // whole dialog.
              dialogs.push_back(title + "|" + message + "|" + confirm);
              dialogDone = std::move(done);
            },
        .closePage = [this] { ++closed; },
        .setCameraZoom = [this](double z) { zooms.push_back(z); },
    };
    scan = std::make_unique<TvScanHandler>(std::move(d));
  }
  void answer(const std::string& name, std::optional<ApiResponse> r) {
    ASSERT_FALSE(pending.empty());
    Sent s = std::move(pending.front());
    pending.pop_front();
    ASSERT_EQ(s.name, name);
    s.done(std::move(r), r ? "" : "connection refused");
  }
};

TEST_F(ScanFixture, ForeignCodesGetOneNoticeEveryThreeSeconds) {
  // Rows share one handler and run in order, with the notice count adding up. The time is measured
  // from the last notice shown, not from the last foreign code: at 3001 a notice appears although
  // another code was seen 1 ms before.
  struct Case {
    std::int64_t at;
    std::vector<std::string> codes;
    std::size_t notices;
  } cases[] = {
      {0, {"https://example.com"}, 1},   // the first one always
      {1000, {"WIFI:S:home;;"}, 1},       // within 3 s: silent
      {3000, {"other"}, 1},               // exactly 3 s: still silent
      {3001, {"other"}, 2},
      {3500, {"", ""}, 2},                // nothing readable
      {9000, {"", "tavo-tv-login"}, 3},   // the prefix needs its colon
  };
  for (const auto& k : cases) {
    now = k.at;
    scan->onDetect(k.codes);
    EXPECT_EQ(notices.size(), k.notices) << k.at;
  }
  EXPECT_EQ(notices[0], "notice_tv_scan_unrecognized-");
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(scan->handling());
}

TEST_F(ScanFixture, AConfirmedCodeClosesThePage) {
  // Empty entries are skipped and the first code with the prefix wins; OTHER is never sent. Only
  // the part after the colon travels as the token.
  scan->onDetect({"", "tavo-tv-login:TOKEN31", "tavo-tv-login:OTHER"});
  EXPECT_TRUE(scan->handling());
  ASSERT_EQ(names, std::vector<std::string>{"tvQrScan"});
  EXPECT_EQ(bodies[0], OrderedJson({{"qr_token", "TOKEN31"}}));
  // The scan goes out with the flag off, the confirmation below with it on.
  EXPECT_FALSE(pending[0].flag);
  answer("tvQrScan", reply(0, {{"device_name", "Living room TV"}, {"region", "JP"}, {"expire", 1'700'000'300}}));
  ASSERT_EQ(dialogs.size(), 1u);
  // The device and its region share one line and the account stands on the next, so the user sees
  // both which TV and whose account it is about.
  EXPECT_EQ(dialogs[0],
            "<tv_qr_confirm_title>|Living room TV · JP\n<tv_qr_confirm_account email=me@example.com>|<tv_qr_confirm_action>");
  scan->onDetect({"tavo-tv-login:TOKEN31"});  // seen again behind the dialog: ignored
  EXPECT_EQ(names.size(), 1u);
  dialogDone(true);
  ASSERT_EQ(names.back(), "tvQrConfirm");
  EXPECT_EQ(bodies.back(), OrderedJson({{"qr_token", "TOKEN31"}, {"confirm", true}}));
  EXPECT_TRUE(pending[0].flag);
  answer("tvQrConfirm", reply(0));
  EXPECT_EQ(notices, std::vector<std::string>{"notice_tv_qr_confirm_success+"});
  EXPECT_EQ(closed, 1);
  // The handler stays busy from the detection until the confirmation is answered, through the
  // dialog as well.
  EXPECT_FALSE(scan->handling());
}

TEST_F(ScanFixture, RefusingOrDismissingSendsNoAndKeepsScanning) {
  // Both answers must behave alike. The second pass scans the same code again, which works only if
  // the first one freed the scanner.
  for (std::optional<bool> answerOf : {std::optional<bool>(false), std::optional<bool>()}) {
    scan->onDetect({"tavo-tv-login:"});  // an empty token is sent as it is
    EXPECT_EQ(bodies.back(), OrderedJson({{"qr_token", ""}}));
    answer("tvQrScan", reply(0, {{"device_name", "TV"}, {"region", ""}}));
    // With an empty region the separator goes too, leaving just the device name.
    EXPECT_NE(dialogs.back().find("|TV\n"), std::string::npos) << dialogs.back();
    dialogDone(answerOf);
    // Closing the dialog without an answer still tells the service no, so the TV is not left
    // waiting.
    EXPECT_EQ(bodies.back(), OrderedJson({{"qr_token", ""}, {"confirm", false}}));
    answer("tvQrConfirm", reply(20005, {}, "gone"));  // only logged
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(scan->handling());
  }
}

TEST_F(ScanFixture, ServiceFailuresShowAndFreeTheScanner) {
  scan->onDetect({"tavo-tv-login:T1"});
  answer("tvQrScan", reply(20004, {}, "This code has expired"));
  EXPECT_EQ(errors, std::vector<std::string>{"This code has expired"});
  EXPECT_FALSE(scan->handling());
  EXPECT_TRUE(dialogs.empty());

  scan->onDetect({"tavo-tv-login:T2"});
  // A missing region is accepted; the dialog opens all the same.
  answer("tvQrScan", reply(0, {{"device_name", "TV"}}));
  dialogDone(true);
  answer("tvQrConfirm", reply(20005, {}, "The TV stopped waiting"));
  EXPECT_EQ(errors.back(), "The TV stopped waiting");
  // A failed confirmation keeps the page open, so the user can scan another code.
  EXPECT_EQ(closed, 0);
  EXPECT_FALSE(scan->handling());

  // A reply that cannot be read, and no reply at all: "try again".
  scan->onDetect({"tavo-tv-login:T3"});
  answer("tvQrScan", reply(0, {{"device_name", 7}}));
  // Accepted only because the unreadable reply before it freed the scanner.
  scan->onDetect({"tavo-tv-login:T4"});
  answer("tvQrScan", std::nullopt);
  EXPECT_EQ(notices, (std::vector<std::string>{"notice_try_again-", "notice_try_again-"}));
  EXPECT_FALSE(scan->handling());
}

TEST_F(ScanFixture, APageThatWentShowsNoDialogAndSendsNoAnswer) {
  scan->onDetect({"tavo-tv-login:T1"});
  // The handler is gone while its reply callback still waits in the queue. The answer below runs
  // that callback, which must notice this before touching the handler.
  scan.reset();
  answer("tvQrScan", reply(0, {{"device_name", "TV"}}));
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(names, std::vector<std::string>{"tvQrScan"});
}

TEST_F(ScanFixture, PinchZoomStaysWithinZeroAndOne) {
  struct Case {
    // The cases fit a zoom that moves by 0.3 for each doubling of the scale: 0.5 at scale 2 gives
    // 0.8, at 0.5 it gives 0.2, and 0.9 at 8 would be 1.8 and is cut to 1. A scale of 0 has no
    // logarithm and leaves the base as it is.
    double base, scale, zoom;
  } cases[] = {{0.5, 1, 0.5}, {0.5, 2, 0.8}, {0.5, 0.5, 0.2}, {0.9, 8, 1}, {0.1, 0.01, 0}, {0.4, 0, 0.4}};
  for (const auto& k : cases) EXPECT_NEAR(tvScanPinchZoom(k.base, k.scale), k.zoom, 1e-9) << k.base << " " << k.scale;
  scan->pinchStart(std::nullopt);  // the camera is not running
  // Without a starting zoom there is no base to work from, so the update is ignored.
  scan->pinchUpdate(2, 2);
  EXPECT_TRUE(zooms.empty());
  scan->pinchStart(0.5);
  scan->pinchUpdate(2, 1);  // one finger
  EXPECT_TRUE(zooms.empty());
  scan->pinchUpdate(4, 2);
  // Scale 4 is two doublings: 0.5 + 0.6 = 1.1, cut to 1. It counts from the zoom at the start of
  // the pinch.
  EXPECT_EQ(zooms, std::vector<double>{1.0});
  // A zoom set directly is kept within the same bounds.
  scan->setZoomScale(-3);
  EXPECT_EQ(zooms.back(), 0.0);
}

}  // namespace
}  // namespace tavo::ui::account

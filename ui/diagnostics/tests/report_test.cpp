/*
 * Drives the report controller through its hooks: the email check, fetching and compressing the
 * log, the upload, and then a notice or the closing of the page. The Report fixture stands in for
 * the page and the service, writing visible effects to events and sent reports to uploads. An
 * upload stays unanswered until the test answers it, so the state during a send can be checked
 * before the state after it. Compression is real and works on files in a directory of the test's
 * own.
 */
#include "ui/diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tavo::ui::diagnostics {
namespace {

namespace fs = std::filesystem;

// The hooks read the fixture's members when they are called, so a test can change the host's log,
// the compression result or the page's presence between sends.
struct Report : ::testing::Test {
  fs::path root;
  std::vector<std::string> events;
  std::vector<FeedbackUpload> uploads;
  // Holds only the latest upload's completion, so each send has to be answered before the next one
  // starts.
  std::function<void(std::optional<ApiResponse>, std::string)> pendingUpload;
  // nullopt stands for a host that has no log.
  std::optional<fs::path> hostLog;
  bool compressFails = false;
  bool mounted = true;
  bool staysOpen = true;
  int overlay = 0;
  std::unique_ptr<ReportController> rc;

  void SetUp() override {
    root = fs::temp_directory_path() / ("tavo-report-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "net.log") << "a log line\n";
    hostLog = root / "net.log";
    make();
  }
  void TearDown() override { fs::remove_all(root); }
  // Builds a new controller over the same fixture; recorded events, uploads and the overlay count
  // carry on.
  void make() {
    rc = std::make_unique<ReportController>(ReportDeps{
        .log =
            {
                .translate = [](const std::string& k) { return "T(" + k + ")"; },
                .showOverlay = [this] { ++overlay; },
                .hideOverlay = [this] { --overlay; },
                .getNetworkLog =
                    [this](auto done) {
                      // Leaves a trace, so a test can show that the host was not asked at all.
                      events.push_back("get.network.log");
                      done(hostLog);
                    },
                .getNetworkLogContent =
                    [this](auto done) { done(hostLog ? std::optional<std::string>("text") : std::nullopt); },
                .compressLogFile =
                    [this](const fs::path& f, auto done) {
                      // The fixed 42 makes the archive's name log_42.gz, which a test looks for
                      // later.
                      done(compressFails ? std::nullopt : compressLogFile(f, root, 42));
                    },
                .upload =
                    [this](const FeedbackUpload& u, auto done) {
                      uploads.push_back(u);
                      pendingUpload = std::move(done);
                    },
                .notify = [this](const std::string& t, const std::string& kind) { events.push_back(kind + ":" + t); },
                .mounted = [this] { return mounted; },
                .openLogViewer = [this](const std::string& t) { events.push_back("log_view:" + t); },
            },
        .isValidEmail = [](const std::string& s) { return s.find('@') != std::string::npos && s.find(' ') == std::string::npos; },
        .closePage = [this] { events.push_back("pop"); },
        .staysOpen = [this] { return staysOpen; },
    });
  }
  void answer(std::optional<std::int64_t> code, const std::string& message = "") {
    ApiResponse r;
    r.httpStatus = 200;
    r.code = code;
    r.message = message;
    // Moved out before the call, so a completion that starts another upload can store a new one
    // without replacing the function being run.
    auto p = std::move(pendingUpload);
    p(r, "");
  }
};

TEST_F(Report, EmailRules) {
  // Blank input passes, since the address is optional.
  EXPECT_TRUE(rc->validateReportEmail("   "));
  EXPECT_FALSE(rc->validateReportEmail(" not-an-address "));
  EXPECT_EQ(rc->emailError(), "T(email_invalid)");
  rc->emailEdited("me@");
  EXPECT_FALSE(rc->emailError());  // corrected while typing: the message goes
  rc->emailEdited("bad");
  EXPECT_FALSE(rc->emailError());  // no error shown: typing does not check
  // The send flow checks again.
  rc->uploadReportWithLog(true, "help", "bad");
  // The notice is the only event, so the send stopped before asking the host for its log.
  EXPECT_EQ(events, (std::vector<std::string>{"info:T(notice_email_invalid)"}));
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(overlay, 0);
}

TEST_F(Report, WithLogSendsTheGzipAndDeletesIt) {
  bool done = false;
  rc->uploadReportWithLog(true, "  it broke  ", "  me@example.com ", [&] { done = true; });
  ASSERT_EQ(uploads.size(), 1u);
  // The overlay stays up while the upload is unanswered.
  EXPECT_EQ(overlay, 1);
  EXPECT_EQ(uploads[0].desc, "it broke");
  EXPECT_EQ(uploads[0].email, "me@example.com");
  EXPECT_EQ(uploads[0].scene, "manual");
  ASSERT_GE(uploads[0].logBytes.size(), 2u);
  // 0x1f 0x8b are the two bytes that open a gzip stream.
  EXPECT_EQ(uploads[0].logBytes[0], 0x1f);
  EXPECT_EQ(uploads[0].logBytes[1], 0x8b);
  // The archive is already gone before the answer, because its bytes travel in memory. The host's
  // own log stays.
  EXPECT_FALSE(fs::exists(root / "log_42.gz"));
  EXPECT_TRUE(fs::exists(root / "net.log"));
  answer(0);
  EXPECT_TRUE(done);
  EXPECT_EQ(overlay, 0);
  EXPECT_EQ(events.back(), "success:T(notice_report_feedback_received)");
}

// A report still goes out without log bytes when the log is not wanted, the host has none, or
// compression fails.
TEST_F(Report, WithoutLogOrWithoutALogFile) {
  rc->uploadReportWithLog(false, "d", "   ");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].logBytes.empty());
  // An address of spaces only is sent as absent, not as an empty text.
  EXPECT_FALSE(uploads[0].email);
  EXPECT_TRUE(events.empty());  // no host call for the log
  answer(0);
  hostLog.reset();
  rc->uploadReportWithLog(true, "d", "");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[1].logBytes.empty());
  answer(0);
  compressFails = true;
  hostLog = root / "net.log";
  rc->uploadReportWithLog(true, "d", "");
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_TRUE(uploads[2].logBytes.empty());
  answer(0);
  EXPECT_EQ(overlay, 0);
  // An empty description sends nothing.
  rc->uploadReportWithLog(true, "   ", "");
  // The count is unchanged: a description that is blank after trimming stops the send.
  EXPECT_EQ(uploads.size(), 3u);
}

TEST_F(Report, Notices) {
  rc->uploadReportWithLog(false, "d", "");
  answer(17, "quota exceeded");
  // A code other than 0 shows the service's own message untranslated.
  EXPECT_EQ(events.back(), "error:quota exceeded");
  rc->uploadReportWithLog(false, "d", "");
  auto p = std::move(pendingUpload);
  p(std::nullopt, "no transport");
  // With no response at all, the general failure text is shown and the transport's reason is not.
  EXPECT_EQ(events.back(), "error:T(notice_report_upload_failed)");
  EXPECT_EQ(overlay, 0);
  // On a phone the page closes after a successful send; a page that went away shows nothing.
  staysOpen = false;
  make();
  rc->uploadReportWithLog(false, "d", "");
  answer(0);
  EXPECT_EQ(events.back(), "pop");
  mounted = false;
  events.clear();
  rc->uploadReportWithLog(false, "d", "");
  answer(0);
  // With the page gone there is neither a notice nor a second close.
  EXPECT_TRUE(events.empty());
}

TEST_F(Report, BusyGuardAndLogView) {
  int runs = 0;
  std::function<void()> finish;
  // The flag stays set until the task calls the function it was given, not until the task returns.
  // A second task is turned away in between and never runs, which is why runs ends at 2.
  EXPECT_TRUE(rc->runWithBusyFlag([&](std::function<void()> f) {
    ++runs;
    finish = f;
  }));
  EXPECT_FALSE(rc->runWithBusyFlag([&](std::function<void()>) { ++runs; }));
  finish();
  // A task may also finish before it returns.
  EXPECT_TRUE(rc->runWithBusyFlag([&](std::function<void()> f) { ++runs; f(); }));
  EXPECT_EQ(runs, 2);
  rc->viewReportLogs();
  EXPECT_EQ(events.back(), "log_view:text");
  hostLog.reset();
  rc->viewReportLogs();
  EXPECT_EQ(events.back(), "info:T(notice_report_no_log)");
  EXPECT_EQ(overlay, 0);
}

}  // namespace
}  // namespace tavo::ui::diagnostics

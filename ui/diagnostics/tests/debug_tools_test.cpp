#include "ui/diagnostics/debug_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tavo::ui::diagnostics {
namespace {

namespace fs = std::filesystem;

struct DebugTools : ::testing::Test {
  fs::path root;
  std::vector<std::string> events;
  std::vector<FeedbackUpload> uploads;
  std::optional<fs::path> hostLog;
  std::optional<std::int64_t> serviceCode = 0;
  bool confirmAnswer = true;
  bool hostDeletes = true;
  int overlay = 0;
  std::unique_ptr<DebugToolsActions> tools;

  void SetUp() override {
    root = fs::temp_directory_path() / ("tavo-debugtools-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "net.log") << "a line\n";
    hostLog = root / "net.log";
    DebugToolsDeps d;
    auto& r = d.report;
    r.translate = [](const std::string& k) { return k; };
    r.showOverlay = [this] { ++overlay; };
    r.hideOverlay = [this] { --overlay; };
    r.getNetworkLog = [this](auto done) { done(hostLog); };
    r.getNetworkLogContent = [this](auto done) { done(hostLog ? std::optional<std::string>("log text") : std::nullopt); };
    r.compressLogFile = [this](const fs::path& f) { return compressLogFile(f, root, 7); };
    r.upload = [this](const FeedbackUpload& u, auto done) {
      uploads.push_back(u);
      EXPECT_TRUE(fs::exists(root / "log_7.gz"));
      ApiResponse resp;
      resp.httpStatus = 200;
      resp.code = serviceCode;
      resp.message = "denied";
      done(resp, "");
    };
    r.notify = [this](const std::string& t, const std::string& kind) { events.push_back(kind + ":" + t); };
    r.mounted = [] { return true; };
    r.openLogViewer = [this](const std::string& t) { events.push_back("log_view:" + t); };
    d.deleteNetworkLog = [this](auto done) {
      events.push_back("delete.network.log");
      done(hostDeletes);
    };
    d.confirm = [this](const std::string& m, auto done) {
      events.push_back("confirm:" + m);
      done(confirmAnswer);
    };
    tools = std::make_unique<DebugToolsActions>(std::move(d));
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(DebugTools, UploadAsksThenSendsDevUploadAndDeletesTheGzip) {
  confirmAnswer = false;
  tools->uploadLatestLog();
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"confirm:Are you sure to upload the latest log? \nConfirm means consent"}));
  confirmAnswer = true;
  tools->uploadLatestLog();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].desc, "Dev upload");
  EXPECT_EQ(uploads[0].scene, "manual");
  EXPECT_FALSE(uploads[0].email);
  EXPECT_FALSE(uploads[0].logBytes.empty());
  EXPECT_FALSE(fs::exists(root / "log_7.gz"));
  EXPECT_EQ(events.size(), 2u);  // success: no notice
  serviceCode = 3;
  tools->sendNetworkLog();
  EXPECT_EQ(events.back(), "error:denied");
  EXPECT_FALSE(fs::exists(root / "log_7.gz"));
  // No log on the host: nothing sent and no notice at all.
  hostLog.reset();
  events.clear();
  tools->sendNetworkLog();
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(overlay, 0);
}

TEST_F(DebugTools, DeleteAndView) {
  tools->deleteLatestLog();
  EXPECT_EQ(events.back(), "success:notice_log_deleted");
  hostDeletes = false;
  tools->deleteLatestLog();
  EXPECT_EQ(events.back(), "error:notice_log_delete_failed");
  confirmAnswer = false;
  events.clear();
  tools->deleteLatestLog();
  EXPECT_EQ(events, (std::vector<std::string>{"confirm:Are you sure to delete the latest log? \nConfirm means consent"}));
  tools->openLogViewer();
  EXPECT_EQ(events.back(), "log_view:log text");
  hostLog.reset();
  tools->openLogViewer();
  EXPECT_EQ(events.back(), "info:notice_no_logs");
  EXPECT_EQ(overlay, 0);
}

}  // namespace
}  // namespace tavo::ui::diagnostics

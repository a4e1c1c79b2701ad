#pragma once
// The report page's send flow: a description, an optional e-mail address and, when the switch
// is on, the network log (fetched through the host, compressed, read and deleted), sent as one
// feedback upload with the scene "manual". One send or log view runs at a time (the busy
// flag); the loading overlay is shown while it runs and hidden on every way out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/diagnostics/log_package.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::diagnostics {

// The log work a page does: the loading overlay, the host's network log (fetched as a file or
// as text), its compression, the feedback upload, the notices and the log viewer.
struct LogWorkDeps {
  Hook<std::string(const std::string& key)> translate;
  Hook<void()> showOverlay;
  Hook<void()> hideOverlay;
  Hook<void(std::function<void(std::optional<std::filesystem::path>)>)> getNetworkLog;
  Hook<void(std::function<void(std::optional<std::string>)>)> getNetworkLogContent;
  // Compresses away from the UI thread; done gets the gzip file, or none.
  Hook<void(const std::filesystem::path&, std::function<void(std::optional<std::filesystem::path>)>)> compressLogFile;
  // The service's answer, or none with the failure's text.
  Hook<void(const FeedbackUpload&, std::function<void(std::optional<ApiResponse>, std::string)>)> upload;
  // A notice: the text (already translated) and its kind (success, info, warning, error).
  Hook<void(const std::string& text, const std::string& kind)> notify;
  Hook<bool()> mounted;
  Hook<void(const std::string& text)> openLogViewer;
};

struct ReportDeps {
  LogWorkDeps log;
  Hook<bool(const std::string&)> isValidEmail;
  Hook<void()> closePage;
  // Desktop, or shown inside the settings split view: the page stays open after a send.
  Hook<bool()> staysOpen;
};

// Uploads through the service client: "/api/feedback/upload", msgpack body, 5 s to connect,
// 30 s in all, no retries.
void uploadFeedback(HttpClient& client, const FeedbackUpload& upload,
                    std::function<void(std::optional<ApiResponse>, std::string)> done);

class ReportController {
 public:
  explicit ReportController(ReportDeps deps) : d_(std::move(deps)) {}

  // Sets or clears the error under the e-mail field; true when there is none.
  bool validateReportEmail(const std::string& email);
  const std::optional<std::string>& emailError() const { return emailError_; }
  // While an error is shown, each change of the field checks again.
  void emailEdited(const std::string& email);

  // The send flow; done when it has finished (also when it did nothing).
  void uploadReportWithLog(bool withLog, const std::string& description, const std::string& email,
                           std::function<void()> done = {});
  void viewReportLogs(std::function<void()> done = {});
  // Runs action unless one is already running; false when it was skipped.
  bool runWithBusyFlag(std::function<void(std::function<void()> finished)> action);
  bool busy() const { return busy_; }

 private:
  void send(const std::string& desc, const std::string& email, std::vector<std::uint8_t> logBytes,
            std::function<void()> done);
  ReportDeps d_;
  std::optional<std::string> emailError_;
  bool busy_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavo::ui::diagnostics

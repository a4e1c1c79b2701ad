#pragma once
// The log actions of the debug-tools panels: upload the latest log ("Dev upload", scene
// "manual"), delete it on the host, and show it in the log viewer. Each asks for confirmation
// first where it changes something, shows the loading overlay while it runs and hides it on
// every way out. Fixed English texts; the notices are localisation keys.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/diagnostics/report.hpp"

namespace tavo::ui::diagnostics {

inline constexpr const char* kUploadLogQuestion = "Are you sure to upload the latest log? \nConfirm means consent";
inline constexpr const char* kDeleteLogQuestion = "Are you sure to delete the latest log? \nConfirm means consent";

struct DebugToolsDeps {
  ReportDeps report;  // overlay, log fetch, compression, upload, notices, viewer, mounted
  // The host's "delete.network.log": true when it deleted the log.
  std::function<void(std::function<void(bool)>)> deleteNetworkLog;
  // A confirmation dialog: the message, then true when confirmed.
  std::function<void(const std::string&, std::function<void(bool)>)> confirm;
};

class DebugToolsActions {
 public:
  explicit DebugToolsActions(DebugToolsDeps deps) : d_(std::move(deps)) {}
  void uploadLatestLog(std::function<void()> done = {});
  void sendNetworkLog(std::function<void()> done = {});
  void deleteLatestLog(std::function<void()> done = {});
  void openLogViewer(std::function<void()> done = {});

 private:
  DebugToolsDeps d_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavo::ui::diagnostics

/*
 * Checks a problem report, gathers the optional log, sends both and tells the user how it went.
 * uploadReportWithLog trims and validates its input, fetches and compresses the log through the
 * hooks in d_, and hands text and bytes to send, which shows the outcome; uploadFeedback posts
 * such a report through an HttpClient. The work continues in callbacks, so they copy the texts
 * they need and carry a weak_ptr to alive_ that tells whether the controller still exists.
 * uploadReportWithLog and viewReportLogs do not set the busy flag themselves, so one run at a time
 * holds only when they go through runWithBusyFlag.
 */
#include "ui/diagnostics/report.hpp"

#include <fstream>
#include <iterator>

#include "ui/shell/logger.hpp"

namespace tavo::ui::diagnostics {

namespace fs = std::filesystem;

namespace {
std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  // A blank string has no first character to cut from, so it must leave here. For " a b " the
  // first match is 1 and the last is 3, and substr(1, 3) gives "a b".
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}
}  // namespace

void uploadFeedback(HttpClient& client, const FeedbackUpload& upload,
                    std::function<void(std::optional<ApiResponse>, std::string)> done) {
  ApiPostOptions o;
  o.rawBody = feedbackUploadBody(upload);
  o.headers = {{"content-type", "application/msgpack"}};
  o.connectTimeout = Millis(5000);
  o.requestTimeout = Millis(30000);
  o.attemptLimit = 1;
  client.apiPost(false, "uploadFeedback", "/api/feedback/upload", o, [done](ApiOutcome out) {
    // Any response counts as delivered here, even one whose code reports an error; send judges the
    // code. Without a response the text is never empty, because "no response" fills in for a
    // missing reason.
    if (out.response) return done(std::move(out.response), "");
    done(std::nullopt, out.stateError.empty() ? std::string("no response") : out.stateError);
  });
}

bool ReportController::validateReportEmail(const std::string& email) {
  const std::string e = trimmed(email);
  // An empty address passes because the field is optional. The result replaces the earlier error,
  // so a corrected address also clears the message.
  std::optional<std::string> error;
  if (!e.empty() && !d_.isValidEmail(e)) error = d_.log.translate("email_invalid");
  emailError_ = error;
  return !error;
}

void ReportController::emailEdited(const std::string& email) {
  if (emailError_) validateReportEmail(email);
}

bool ReportController::runWithBusyFlag(std::function<void(std::function<void()>)> action) {
  if (busy_) return false;
  busy_ = true;
  std::weak_ptr<int> alive = alive_;
  // The action may finish long after this call returns, so it has to call the function it is given
  // on every path; otherwise busy_ stays true and later runs are refused. The weak_ptr keeps a
  // late finish from writing to a destroyed controller.
  action([this, alive] {
    if (alive.lock()) busy_ = false;
  });
  return true;
}

void ReportController::uploadReportWithLog(bool withLog, const std::string& description, const std::string& email,
                                           std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  const std::string desc = trimmed(description);
  if (desc.empty()) return finish();
  const std::string mail = trimmed(email);
  // This check stands on its own: it raises a notice and leaves emailError_ as it was.
  if (!mail.empty() && !d_.isValidEmail(mail)) {
    if (d_.log.mounted()) d_.log.notify(d_.log.translate("notice_email_invalid"), "info");
    return finish();
  }
  d_.log.showOverlay();
  if (!withLog) return send(desc, mail, {}, finish);
  std::weak_ptr<int> alive = alive_;
  d_.log.getNetworkLog([this, alive, desc, mail, finish](std::optional<fs::path> file) {
    if (!alive.lock()) return finish();
    if (!file) {
      logInfo("[Report] No log file found to upload");
      return send(desc, mail, {}, finish);
    }
    d_.log.compressLogFile(*file, [this, alive, desc, mail, finish](std::optional<fs::path> gz) {
      if (!alive.lock()) return finish();
      // The bytes stay empty when compression fails, and the report is then sent without a log.
      std::vector<std::uint8_t> bytes;
      if (gz) {
        std::ifstream in(*gz, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The error_code overload keeps a failed delete from throwing, so the report still goes
        // out.
        std::error_code ec;
        fs::remove(*gz, ec);
        logInfo("[Report] Log file compressed and ready to upload, size: " + std::to_string(bytes.size()) +
                " bytes");
      } else {
        logError("[Report] Failed to compress log file");
      }
      send(desc, mail, std::move(bytes), finish);
    });
  });
}

void ReportController::send(const std::string& desc, const std::string& mail, std::vector<std::uint8_t> logBytes,
                            std::function<void()> done) {
  FeedbackUpload u{desc, mail.empty() ? std::nullopt : std::optional<std::string>(mail), "manual",
                   std::move(logBytes)};
  std::weak_ptr<int> alive = alive_;
  auto failed = [this, alive, done](const std::string& what) {
    logError("[Report] Exception during feedback upload: ", what);
    d_.log.hideOverlay();
    if (alive.lock() && d_.log.mounted()) d_.log.notify(d_.log.translate("notice_report_upload_failed"), "error");
    done();
  };
  try {
    d_.log.upload(u, [this, alive, done, failed](std::optional<ApiResponse> r, std::string error) {
      if (!r) return failed(error);
      d_.log.hideOverlay();
      // Only a code that is present and 0 means success; a missing code is logged as "null".
      if (!r->code || *r->code != 0) {
        const std::string code = r->code ? std::to_string(*r->code) : std::string("null");
        logError("[Report] Failed to upload feedback: (" + code + ")" + r->message);
        d_.log.notify(r->message, "error");
        return done();
      }
      logInfo("[Report] Feedback uploaded successfully");
      if (alive.lock() && d_.log.mounted()) {
        d_.log.notify(d_.log.translate("notice_report_feedback_received"), "success");
        if (!d_.staysOpen()) d_.closePage();
      }
      done();
    });
  } catch (const std::exception& e) {
    failed(e.what());
  }
}

void ReportController::viewReportLogs(std::function<void()> done) {
  d_.log.showOverlay();
  std::weak_ptr<int> alive = alive_;
  d_.log.getNetworkLogContent([this, alive, done](std::optional<std::string> text) {
    d_.log.hideOverlay();
    if (alive.lock() && d_.log.mounted()) {
      if (!text) d_.log.notify(d_.log.translate("notice_report_no_log"), "info");
      else d_.log.openLogViewer(*text);
    }
    if (done) done();
  });
}

}  // namespace tavo::ui::diagnostics

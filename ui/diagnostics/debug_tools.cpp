/*
 * Carries out the debug panel's actions as chains of callbacks over the functions in d_. Actions
 * with a done callback first swap an empty one for a no-op and then pass it by value through the
 * chain, so later steps call it without a test. Uploading goes from confirmation through fetching
 * and compressing to sending, while the wipe starts its steps together and waits for the last
 * completion. The icon style tile is separate and saves synchronously.
 */
#include "ui/diagnostics/debug_tools.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ui/shell/logger.hpp"

namespace tavo::ui::diagnostics {

namespace fs = std::filesystem;

namespace {
std::function<void()> orNothing(std::function<void()> f) {
  return f ? f : [] {};
}
}  // namespace

void DebugToolsActions::uploadLatestLog(std::function<void()> done) {
  done = orNothing(std::move(done));
  d_.confirm(kUploadLogQuestion, [this, done](bool ok) {
    if (!ok) return done();
    sendNetworkLog(done);
  });
}

// Asks no question itself; uploadLatestLog does that. A missing log or a failed compression ends
// the chain without a notice to the user.
void DebugToolsActions::sendNetworkLog(std::function<void()> done) {
  done = orNothing(std::move(done));
  auto& r = d_.log;
  r.showOverlay();
  r.getNetworkLog([this, done](std::optional<fs::path> file) {
    // Looked up again in each callback, because the outer r is a local reference that the lambda
    // does not capture.
    auto& r = d_.log;
    if (!file) {
      r.hideOverlay();
      return done();
    }
    r.compressLogFile(*file, [this, done](std::optional<fs::path> gz) {
      auto& r = d_.log;
      if (!gz) {
        logError("[sendNetworkLog] Failed to compress log file");
        r.hideOverlay();
        return done();
      }
      std::vector<std::uint8_t> bytes;
      {
        // The inner block closes the stream before the file is removed; Windows refuses to delete
        // a file that is still open.
        std::ifstream in(*gz, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // A copy of the path, needed because gz is gone by the time the upload answers.
      const fs::path gzPath = *gz;
      auto removeGz = [gzPath] {
        std::error_code ec;
        // The error_code form does not throw, so a file that cannot be removed does not disturb
        // the rest of the clean-up.
        fs::remove(gzPath, ec);
      };
      try {
        r.upload({"Dev upload", std::nullopt, "manual", std::move(bytes)},
                 [this, done, gzPath, removeGz](std::optional<ApiResponse> resp, std::string error) {
                   auto& r = d_.log;
                   r.hideOverlay();
                   removeGz();
                   // Without a response the error is only logged. A response counts as success
                   // only with a code of 0; a missing code is a failure, and its message is also
                   // shown to the user.
                   if (!resp) {
                     logError("[sendNetworkLog] Failed to upload log: ", error);
                   } else if (!resp->code || *resp->code != 0) {
                     logError("[sendNetworkLog] Failed to upload log: " + resp->message);
                     r.notify(resp->message, "error");
                   } else {
                     logInfo("[sendNetworkLog] Log uploaded successfully: " + gzPath.string());
                   }
                   done();
                 });
      } catch (const std::exception& e) {
        logError("[sendNetworkLog] Failed to upload log: ", e.what());
        r.hideOverlay();
        removeGz();
        done();
      }
    });
  });
}

// The overlay waits for the confirmation, so a refusal leaves the screen untouched. Either result
// of the deletion gives a notice.
void DebugToolsActions::deleteLatestLog(std::function<void()> done) {
  done = orNothing(std::move(done));
  d_.confirm(kDeleteLogQuestion, [this, done](bool ok) {
    if (!ok) return done();
    d_.log.showOverlay();
    d_.deleteNetworkLog([this, done](bool deleted) {
      auto& r = d_.log;
      r.hideOverlay();
      if (deleted) r.notify(r.translate("notice_log_deleted"), "success");
      else r.notify(r.translate("notice_log_delete_failed"), "error");
      done();
    });
  });
}

// Needs no confirmation because it changes nothing. The overlay goes before the notice or the
// viewer appears, and the viewer opens only while the page is mounted.
void DebugToolsActions::openLogViewer(std::function<void()> done) {
  done = orNothing(std::move(done));
  d_.log.showOverlay();
  std::weak_ptr<int> alive = alive_;
  d_.log.getNetworkLogContent([this, alive, done](std::optional<std::string> text) {
    auto& r = d_.log;
    r.hideOverlay();
    if (!text) r.notify(r.translate("notice_no_logs"), "info");
    else if (alive.lock() && r.mounted()) r.openLogViewer(*text);
    done();
  });
}

// The stored function refers to ui and kv, so both must outlive the tile.
IconStyleTile::IconStyleTile(UiPrefsStore& ui, KeyValueStore& kv)
    : store_([&ui, &kv](bool value) {
        // The key first, then the state; an unchanged value writes nothing. A refused key is a
        // failed save: the state keeps the old value.
        if (ui.state().useAppInitialIcons == value) return;
        // The exception is how a refusal reaches set(), which turns it into the tile's error text.
        if (!kv.write("com.tavo.cc/useAppInitialIcons", PrefValue(value)))
          throw std::runtime_error("the icon style could not be stored");
        // Starts from a copy of the current state so that the other preferences keep their values.
        UiPrefsState next = ui.state();
        next.useAppInitialIcons = value;
        ui.replace(std::move(next));
      }) {}

// saving_ turns away a second call made from within changed or the store. Listeners hear twice:
// once with the old error cleared, once with the outcome.
void IconStyleTile::set(bool value) {
  if (saving_) return;
  saving_ = true;
  saveError_.reset();
  notifyChanged();
  try {
    store_(value);
  } catch (...) {
    saveError_ = kIconStyleSaveError;
  }
  // Reached after success and failure alike, as the catch swallows everything; otherwise the tile
  // would ignore later changes.
  saving_ = false;
  notifyChanged();
}

void DebugToolsActions::navigateToAnyPage(std::function<void()> done) {
  done = orNothing(std::move(done));
  std::weak_ptr<int> alive = alive_;
  d_.askRoute([this, alive, done](std::optional<std::string> route) {
    // The dialog can outlast this object, so alive is tested before d_ is used; done is the
    // lambda's own copy and can still run.
    if (!alive.lock()) return done();
    if (!route || route->empty()) return done();
    auto& r = d_.log;
    const TextParams params{{"route", *route}};
    auto text = [&](const char* key) { return d_.translateWith(key, params); };
    // Tested after the dialog, since the page may have closed while the user was typing.
    if (!r.mounted()) {
      logWarn("Context is not mounted, cannot navigate to " + *route);
      r.notify(text("notice_page_closed"), "error");
      return done();
    }
    try {
      d_.pushRoute(*route);
    } catch (const std::exception& e) {
      logError("Failed to navigate to " + *route + ": ", e.what());
      r.notify(text("notice_page_open_failed"), "error");
    }
    done();
  });
}

// Asks for the opposite of the published value and hands done on instead of calling it. The label
// follows only when autoOptimize() reports the new value.
void DebugToolsActions::toggleAutoOptimize(std::function<void()> done) {
  done = orNothing(std::move(done));
  d_.setAutoOptimize(!d_.autoOptimize(), done);
}

std::string DebugToolsActions::autoOptimizeLabel() const {
  return std::string("Auto Optimize: ") + (d_.autoOptimize() ? "ON" : "OFF");
}

void DebugToolsActions::hideDebugTools() { d_.setDebugToolsEnabled(false); }

void DebugToolsActions::clearAllLocalData(std::function<void()> done) {
  done = orNothing(std::move(done));
  d_.confirm(kClearAllQuestion, [this, done](bool ok) {
    if (!ok) return done();
    d_.log.showOverlay();
    struct Run {
      std::size_t left = 0;
      std::vector<std::string> errors;
    };
    auto run = std::make_shared<Run>();
    // Set to the full count before any step starts. With three steps, one that completes at once
    // takes it from 3 to 2 and cannot end the run early.
    run->left = d_.wipeSteps.size();
    auto finish = [this, run, done] {
      auto& r = d_.log;
      r.hideOverlay();
      // One failed step is enough to keep the application open. Errors are logged as one text,
      // such as "a: x; b: y".
      if (!run->errors.empty()) {
        std::string all;
        for (const auto& e : run->errors) all += (all.empty() ? "" : "; ") + e;
        logError("Failed to clear all info.", all);
        return done();
      }
      r.notify(r.translate("notice_local_data_cleared"), "info");
      d_.quitApp();
      done();
    };
    if (run->left == 0) {
      // Nothing to run is no wipe: never report the data as cleared.
      run->errors.push_back("no wipe operations");
      return finish();
    }
    for (auto& [name, step] : d_.wipeSteps) {
      // std::function copies its target, so the flag is shared to make all copies of one
      // completion agree. Without it, the first of two steps completing twice would end the run
      // while the second is still going.
      auto complete = [run, finish, name = name, called = std::make_shared<bool>(false)](std::optional<std::string> err) {
        if (*called) return;  // a second completion of the same step counts once
        *called = true;
        if (err) run->errors.push_back(name + ": " + *err);
        if (--run->left == 0) finish();
      };
      // A step that throws is recorded as failed, and the remaining steps still start. If it had
      // already completed, the flag makes this second report count for nothing.
      try {
        step(complete);
      } catch (const std::exception& e) {
        complete(std::string(e.what()));
      } catch (...) {
        complete(std::string("unknown error"));
      }
    }
  });
}

}  // namespace tavo::ui::diagnostics

#pragma once
// The application request page without its view: the name field's lookup (250 ms after the
// last edit; only the latest lookup, for the text still in the field, is shown), what the page
// reads from it (existing application, similar ones, no match, catalogue unavailable) and the
// submission, which sends "Skeins request: " and the looked-up name as a feedback upload with
// the scene "app_req". Names are cut to 100 user-perceived characters.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/app_request_lookup.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::skeins {

inline constexpr std::size_t kRequestNameLimit = 100;
inline constexpr std::size_t kRequestMatchLimit = 6;

// The description text of a request upload.
std::string skeinsRequestText(const std::string& name);

struct RequestPageDeps {
  Hook<void(const std::string& query, std::function<void(std::optional<kit::AppLookupResult>)>)> lookup;
  // Splits a text into user-perceived characters.
  Hook<std::vector<std::string>(const std::string&)> graphemes;
  // Uploads the description with the scene "app_req": the service's answer, or none.
  Hook<void(const std::string& desc, std::function<void(std::optional<ApiResponse>)>)> upload;
  Hook<void()> showOverlay, hideOverlay;
  Hook<bool()> mounted;
  // Closes the page: with the name of an existing application, or none (after a request).
  Hook<void(std::optional<std::string>)> close;
  // A notice key and kind.
  Hook<void(const std::string& key, const std::string& kind)> notify;
  Hook<void()> changed;
};

class AppRequestPage {
 public:
  AppRequestPage(home::RuntimeScheduler& sched, RequestPageDeps deps, const std::string& initialName);
  ~AppRequestPage();

  // After the page's first frame: looks up the initial name.
  void firstFrame();
  // Every edit of the field (cut to 100 characters; the cut text is what the field keeps).
  std::string setText(const std::string& text);
  void clear();
  void retry();
  // A row's tap: closes with the name when the match is available and nothing is being sent.
  bool choose(std::size_t index);
  void submit();

  const std::string& text() const { return text_; }
  std::string query() const;
  bool checking() const { return lookup_->state().searching; }
  bool submitting() const { return submitting_; }
  bool failed() const { return failed_; }
  const std::optional<std::string>& validationError() const { return validationError_; }
  bool hasExact() const;
  bool canSubmit() const;
  // The line over the matches ("" while nothing is shown), the first six matches, whether the
  // retry button shows, and the primary button's key.
  std::string lookupLineKey() const;
  std::vector<kit::AppMatchCandidate> matches() const;
  bool showRetry() const;
  std::string submitKey() const;

 private:
  std::string cut(const std::string& s) const;

  RequestPageDeps d_;
  std::string text_;
  std::unique_ptr<kit::AppRequestLookup> lookup_;
  bool submitting_ = false;
  bool failed_ = false;
  std::optional<std::string> validationError_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::skeins

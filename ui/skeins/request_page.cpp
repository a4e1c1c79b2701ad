/*
 * Keeps the state of a request form: the cut field text, a delayed lookup of that text, and one
 * submission at a time. An edit stores the text and starts the lookup, whose state the query
 * methods read on each call, so the line, matches, retry and button text follow from the same
 * result. The submission is open only once the lookup has settled for the present text without an
 * exact match. Its answer either closes the page or leaves the text in place with the failure flag
 * set.
 */
#include "ui/skeins/request_page.hpp"

#include "ui/shell/logger.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::skeins {

std::string skeinsRequestText(const std::string& name) { return "Skeins request: " + trimmedText(name); }

AppRequestPage::AppRequestPage(home::RuntimeScheduler& sched, RequestPageDeps deps, const std::string& initialName)
    : d_(std::move(deps)) {
  text_ = cut(initialName);
  lookup_ = std::make_unique<kit::AppRequestLookup>(
      sched, d_.lookup, [this] { return text_; }, [this] { d_.changed(); });
}

AppRequestPage::~AppRequestPage() { *alive_ = false; }

std::string AppRequestPage::cut(const std::string& s) const {
  return kit::cutToCharacters(s, kRequestNameLimit, d_.graphemes.function());
}

// The constructor starts no lookup, so a prefilled name is looked up only from here; a blank one
// is skipped.
void AppRequestPage::firstFrame() {
  if (!d_.mounted()) return;
  if (!query().empty()) lookup_->debouncedRequestLookup(text_);
}

// The comparison comes after the cut, so typing a 101st character gives the stored text again and
// neither restarts the lookup nor clears the failure.
std::string AppRequestPage::setText(const std::string& text) {
  const std::string next = cut(text);
  if (next == text_) return text_;
  text_ = next;
  failed_ = false;
  lookup_->debouncedRequestLookup(text_);
  return text_;
}

void AppRequestPage::clear() {
  if (submitting_ || text_.empty()) return;
  text_.clear();
  failed_ = false;
  lookup_->debouncedRequestLookup(text_);
}

// Asks again for unchanged text, which setText would ignore as no edit.
void AppRequestPage::retry() {
  if (submitting_) return;
  failed_ = false;
  lookup_->debouncedRequestLookup(text_);
}

std::string AppRequestPage::query() const { return trimmedText(text_); }

// Goes through all matches, not just the six that are shown, and compares names and aliases with
// whitespace collapsed on both sides.
bool AppRequestPage::hasExact() const {
  const auto& r = lookup_->state().result;
  if (!r) return false;
  const std::string t = kit::collapseWhitespace(text_);
  for (const auto& m : r->matches) {
    if (kit::collapseWhitespace(m.name) == t) return true;
    for (const auto& a : m.aliases)
      if (kit::collapseWhitespace(a) == t) return true;
  }
  return false;
}

// The query comparison covers the time between an edit and its lookup: with a result for "Mail"
// and "Maily" now in the field, the state is still that of "Mail" and sending stays closed. A
// trailing space changes nothing, as query() is trimmed. An unavailable catalogue does not block
// sending.
bool AppRequestPage::canSubmit() const {
  const auto& st = lookup_->state();
  return !submitting_ && !st.searching && !hasExact() && st.query && *st.query == query() && !query().empty();
}

// The order of the tests decides the line: an exact match wins even when the result did not come
// from the catalogue, and only a catalogue result may claim that nothing matched.
std::string AppRequestPage::lookupLineKey() const {
  if (query().empty()) return "";
  const auto& st = lookup_->state();
  if (st.searching) return "app_request_checking";
  if (!st.result) return "";
  if (hasExact()) return "app_request_existing_hint";
  if (!st.result->fromCatalogue) return "app_request_lookup_unavailable";
  if (st.result->matches.empty()) return "app_request_no_match";
  return "app_request_similar";
}

std::vector<kit::AppMatchCandidate> AppRequestPage::matches() const {
  const auto& st = lookup_->state();
  if (query().empty() || st.searching || !st.result) return {};
  std::vector<kit::AppMatchCandidate> out(st.result->matches.begin(),
                                          st.result->matches.begin() +
                                              std::min(st.result->matches.size(), kRequestMatchLimit));
  return out;
}

bool AppRequestPage::showRetry() const {
  const auto& st = lookup_->state();
  return !query().empty() && !st.searching && st.result && !st.result->fromCatalogue && !hasExact();
}

std::string AppRequestPage::submitKey() const {
  if (hasExact()) return "app_request_already_exists";
  const auto& r = lookup_->state().result;
  if (r && !r->fromCatalogue) return "app_request_submit_anyway";
  return "skeins_request_submit";
}

// The index counts in the list matches() gives now, so a tap on a row that has since gone is
// refused when it lies past the end.
bool AppRequestPage::choose(std::size_t index) {
  if (submitting_) return false;
  const auto m = matches();
  if (index >= m.size() || !m[index].flag) return false;
  d_.close(m[index].name);
  return true;
}

void AppRequestPage::submit() {
  if (!canSubmit()) return;
  // The form validates only on submit.
  if (query().empty()) {
    validationError_ = "skeins_request_required";
    d_.changed();
    return;
  }
  validationError_.reset();
  // Set before the upload starts, so an answer that arrives within the upload call already finds
  // the page in its sending state.
  submitting_ = true;
  failed_ = false;
  d_.showOverlay();
  d_.changed();
  auto alive = alive_;
  auto finished = [this, alive](std::optional<ApiResponse> r) {
    d_.hideOverlay();
    if (!*alive) return;
    submitting_ = false;
    if (!d_.mounted()) return;
    // Only an answer that carries the code 0 is a success; an answer without a code fails like any
    // other.
    if (r && r->code && *r->code == 0) {
      d_.close(std::nullopt);
      d_.notify("notice_skeins_request_success", "info");
      return;
    }
    if (r)
      logError("[Skeins] app request upload failed: (" + (r->code ? std::to_string(*r->code) : std::string("null")) + ")" +
               r->message);
    // The text and the lookup state stay, so canSubmit() can hold again and the same request can
    // be resent.
    failed_ = true;
    d_.changed();
  };
  try {
    d_.upload(skeinsRequestText(query()), finished);
  } catch (const std::exception& e) {
    // A throw takes the same path as no answer, otherwise the overlay and submitting_ would stay
    // on.
    logError("[Skeins] app request upload failed", e.what());
    finished(std::nullopt);
  }
}

}  // namespace tavo::ui::skeins

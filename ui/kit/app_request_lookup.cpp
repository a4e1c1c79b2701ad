/*
 * Normalises and matches application names, and runs debounced lookups for a text field whose
 * answers may come late. Each text change raises a generation, publishes a fresh state and
 * restarts the timer. The timer starts the lookup with that generation, and the answer must still
 * carry the current one to be published.
 */
#include "ui/kit/app_request_lookup.hpp"

#include <algorithm>

#include "ui/shell/text.hpp"

namespace tavo::ui::kit {

namespace {
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string collapseWhitespace(const std::string& text) {
  std::string out;
  bool blank = false;
  for (unsigned char c : trimmedText(text)) {
    if (isSpace(c)) {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows, so "Foo \t Bar" gives "foo bar".
    // Bytes outside A to Z pass unchanged, which keeps UTF-8 sequences whole.
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

AppLookupResult matchApps(const std::vector<AppMatchCandidate>& candidates, const std::string& query,
                          bool fromCatalogue) {
  const std::string q = collapseWhitespace(query);
  struct Hit {
    const AppMatchCandidate* c;
    bool exact;
  };
  std::vector<Hit> hits;
  for (const auto& c : candidates) {
    bool contains = false, exact = false;
    auto check = [&](const std::string& s) {
      const std::string n = collapseWhitespace(s);
      // An empty query is found in every name and so matches every candidate;
      // debouncedRequestLookup stops before looking one up.
      if (n.find(q) != std::string::npos) contains = true;
      if (n == q) exact = true;
    };
    check(c.name);
    for (const auto& a : c.aliases) check(a);
    if (contains) hits.push_back({&c, exact});
  }
  // Names compare by byte, so "Zoom" sorts before "app"; full ties keep the candidates' order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.exact != b.exact) return a.exact;
    return a.c->name < b.c->name;
  });
  AppLookupResult r;
  r.fromCatalogue = fromCatalogue;
  for (const auto& h : hits) r.matches.push_back(*h.c);
  return r;
}

std::string cutToCharacters(const std::string& text, std::size_t max,
                            const std::function<std::vector<std::string>(const std::string&)>& graphemes) {
  std::string out;
  std::size_t n = 0;
  for (const auto& g : graphemes(text)) {
    if (n++ == max) break;
    out += g;
  }
  return out;
}

AppRequestLookup::AppRequestLookup(home::RuntimeScheduler& sched, Lookup lookup, std::function<std::string()> fieldText,
                                   std::function<void()> changed)
    : sched_(sched), lookup_(std::move(lookup)), fieldText_(std::move(fieldText)), changed_(std::move(changed)) {}

AppRequestLookup::~AppRequestLookup() {
  alive_->open = false;
  if (timer_) sched_.cancelTimer(timer_);
}

void AppRequestLookup::debouncedRequestLookup(const std::string& text) {
  if (timer_) sched_.cancelTimer(timer_), timer_ = 0;
  // Raised for an empty text too, so clearing the field also drops an answer still under way.
  const std::uint64_t generation = ++alive_->generation;
  const std::string query = trimmedText(text);
  state_ = {!query.empty(), std::nullopt, std::nullopt, false};
  if (changed_) changed_();
  if (query.empty()) return;
  timer_ = sched_.startTimer(250, false, [this, query, generation] {
    timer_ = 0;
    runLookup(query, generation);
  });
}

void AppRequestLookup::runLookup(const std::string& query, std::uint64_t generation) {
  std::weak_ptr<Alive> alive = alive_;
  lookup_(query, [this, alive, query, generation](std::optional<AppLookupResult> r) {
    auto a = alive.lock();
    // These checks come before any member is touched, because the object may be gone when the
    // answer arrives.
    if (!a || !a->open || a->generation != generation) return;
    if (trimmedText(fieldText_ ? fieldText_() : std::string()) != query) return;
    state_.searching = false;
    state_.query = query;
    // A failed lookup becomes an empty result, so the search still ends visibly.
    state_.result = r ? std::move(*r) : AppLookupResult{};
    if (changed_) changed_();
  });
}

}  // namespace tavo::ui::kit

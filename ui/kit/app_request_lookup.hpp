#pragma once
// The lookup behind the application-request dialog: while the user types a name, known
// applications that match are looked up (250 ms after the last keystroke; a result is shown
// only while it is the latest lookup and the field still holds its query).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/home/scheduler.hpp"

namespace tavo::ui::kit {

struct AppMatchCandidate {
  std::string name;
  std::string detail;
  std::vector<std::string> aliases;
  bool flag = true;
};
struct AppLookupResult {
  std::vector<AppMatchCandidate> matches;
  bool fromCatalogue = false;
};

// Trimmed, lower-cased (ASCII), every run of white space one blank.
std::string collapseWhitespace(const std::string& text);
// Candidates whose name or an alias contains the query; exact matches first, then by name.
AppLookupResult matchApps(const std::vector<AppMatchCandidate>& candidates, const std::string& query,
                          bool fromCatalogue);
// The first `max` user-perceived characters as the caller's splitter counts them.
std::string cutToCharacters(const std::string& text, std::size_t max,
                            const std::function<std::vector<std::string>(const std::string&)>& graphemes);

class AppRequestLookup {
 public:
  // The lookup action answers through its callback; an ordinary failure answers none.
  using Lookup = std::function<void(const std::string& query, std::function<void(std::optional<AppLookupResult>)>)>;
  struct State {
    bool searching = false;
    std::optional<std::string> query;
    std::optional<AppLookupResult> result;
    bool further = false;
  };

  AppRequestLookup(home::RuntimeScheduler& sched, Lookup lookup, std::function<std::string()> fieldText,
                   std::function<void()> changed);
  ~AppRequestLookup();  // closing the dialog drops pending results

  void debouncedRequestLookup(const std::string& text);
  const State& state() const { return state_; }
  std::uint64_t generation() const { return alive_->generation; }

 private:
  struct Alive {
    bool open = true;
    std::uint64_t generation = 0;
  };
  void runLookup(const std::string& query, std::uint64_t generation);

  home::RuntimeScheduler& sched_;
  Lookup lookup_;
  std::function<std::string()> fieldText_;
  std::function<void()> changed_;
  State state_;
  home::RuntimeScheduler::TimerId timer_ = 0;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace tavo::ui::kit

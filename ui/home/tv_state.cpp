/*
 * Keeps the focus and scroll state of the television pages. On the home page a focus change
 * updates the top-bar state and the remembered content node, and entering the top bar queues a
 * scroll to the top. The region list queues a single step for after the frame, which focuses the
 * row of the lane's selection code and then starts the speed test. Queued callbacks hold weak
 * pointers, so they do not keep a state alive.
 */
#include "ui/home/tv_state.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::home {

// ---- television home ----

TvHomeState::TvHomeState(ProviderContainer& c, FocusManager& focus, TvHomeView& view)
    : deps_(c.read(runtimeDepsProvider)), focus_(focus), view_(view) {
  topBarNodes = {FocusNode::make("tv-top-safe"), FocusNode::make("tv-top-fast"),
                 FocusNode::make("tv-top-settings")};
  mainNode = FocusNode::make("tv-mode-main");
  for (auto s : {TvHomeSection::hero, TvHomeSection::rowRegions, TvHomeSection::rowApps})
    sectionKeys[s] = newViewHandle();
}

TvHomeState::~TvHomeState() { dispose(); }

std::shared_ptr<TvHomeState> TvHomeState::create(ProviderContainer& c, FocusManager& focus,
                                                 TvHomeView& view, HomePageHost& services) {
  // The listener needs a weak pointer to the state, so it is added here, once a shared pointer
  // owns the object, and not in the constructor.
  std::shared_ptr<TvHomeState> self(new TvHomeState(c, focus, view));
  std::weak_ptr<TvHomeState> weak = self;
  self->focusListener_ = focus.addListener([weak] {
    if (auto s = weak.lock()) s->onTvHomeFocusChanged();
  });
  runTvHomeStartLoads(services);
  return self;
}

void TvHomeState::dispose() {
  if (disposed_) return;
  // Set before the listener and nodes are released, so a focus change arriving meanwhile is
  // ignored. The destructor calls dispose too, and a second call does nothing.
  disposed_ = true;
  focusListener_.reset();
  for (auto& n : topBarNodes) n->detach();
  mainNode->detach();
}

bool TvHomeState::anyOfThree() const {
  return std::any_of(topBarNodes.begin(), topBarNodes.end(),
                     [](const FocusNodePtr& n) { return n->hasFocus(); });
}

void TvHomeState::onTvHomeFocusChanged() {
  if (disposed_) return;
  const bool top = anyOfThree();
  // Content is remembered only while no tab has the focus, so moving to the top bar keeps the last
  // content node.
  auto primary = focus_.primaryFocus();
  if (!top && primary && primary->attached() && view_.mounted() && view_.scopeHasFocus())
    lastContentFocus = primary;
  std::optional<TvTopBarPage> tab;
  if (topBarNodes[0]->hasFocus())
    tab = TvTopBarPage::safe;
  else if (topBarNodes[1]->hasFocus())
    tab = TvTopBarPage::fast;
  if (!view_.mounted()) return;
  // Only the step from content into the top bar scrolls; topBarFocused still holds the old value
  // here and must be updated after this test.
  if (top && !topBarFocused) {
    std::weak_ptr<TvHomeState> weak = weak_from_this();
    deps_->scheduler->afterFrame([weak] {
      auto s = weak.lock();
      // The page may have gone before the frame ends, so disposal is checked before view_ is
      // touched.
      if (s && !s->disposed_ && s->view_.mounted()) s->scrollTvHomeToSection(TvHomeSection::hero);
    });
  }
  // The tab is compared as well, since a move between tabs leaves top unchanged but needs a
  // rebuild.
  if (top != topBarFocused || tab != focusedTopBarPage) {
    topBarFocused = top;
    focusedTopBarPage = tab;
    view_.rebuild();
  }
}

void TvHomeState::scrollTvHomeToSection(TvHomeSection section) {
  if (!view_.hasScrollPosition()) return;
  double target = 0;
  if (section != TvHomeSection::hero) {
    auto offs = view_.sectionOffsets(section);
    if (!offs) return;
    const double p = view_.scrollOffset();
    const double a = offs->leading, b = offs->trailing;
    // Trailing wins when it lies ahead, leading when it lies behind; otherwise the section is
    // fully visible. At offset 400 with leading 450 and trailing 350, the target stays 400 and
    // nothing scrolls.
    target = b > p ? b : (a < p ? a : p);
    if (std::fabs(target - p) < 1) return;
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires.
    target = std::clamp(target, 0.0, std::max(0.0, view_.maxScrollExtent()));
  }
  view_.animateScroll(target, kTvScrollMs, kTvScrollCurve);
}

// ---- region list of one lane ----

std::shared_ptr<TvRegionListState> TvRegionListState::create(RuntimeScheduler& sched,
                                                             TvRegionListView& view,
                                                             TvRegionLane lane, std::string appId) {
  std::shared_ptr<TvRegionListState> self(new TvRegionListState(view, lane, std::move(appId)));
  std::weak_ptr<TvRegionListState> weak = self;
  // Waiting for the frame gives the caller time to fill the rows and attach their nodes.
  sched.afterFrame([weak] {
    auto s = weak.lock();
    if (!s || !s->view_.mounted()) return;
    s->focusSelectedRegionRow();
    s->view_.tvLaneSpeedTest();
  });
  return self;
}

std::vector<TvRegionRow> TvRegionListState::regionRows() const {
  std::vector<TvRegionRow> out;
  for (const auto& r : rows)
    if (r.kind == TvRegionRow::Kind::region) out.push_back(r);
  return out;
}

bool TvRegionListState::isAutoNodeSelection(const std::string& code) {
  return code == "intelligent" || code == "fastest";
}

// An app with no entry of its own yields an empty code, not the global one; focusSelectedRegionRow
// then takes the first shown row if none matches.
std::string TvRegionListState::lookupByRouteKey(const LaneCodes& codes) const {
  switch (lane) {
    case TvRegionLane::global: return codes.globalCode;
    case TvRegionLane::foreign: return codes.foreignCode;
    case TvRegionLane::app: {
      auto it = codes.appCodes.find(appId);
      return it == codes.appCodes.end() ? std::string() : it->second;
    }
  }
  return {};
}

FocusNodePtr TvRegionListState::findWithDefault(const std::string& code) {
  // operator[] inserts a null pointer for a new code, which is then filled. Rows with equal codes
  // share one node.
  auto& n = rowFocusNodes[code];
  if (!n) n = FocusNode::make();
  return n;
}

void TvRegionListState::focusSelectedRegionRow() {
  if (!view_.mounted()) return;
  const std::string code = lookupByRouteKey(view_.laneCodes());
  const TvRegionRow* pick = nullptr;
  for (const auto& r : shownRows) {
    // Both automatic codes select the automatic row, whatever code that row carries; other rows
    // need an exact match.
    const bool match = r.kind == TvRegionRow::Kind::automatic ? isAutoNodeSelection(code)
                                                                : r.code == code;
    if (match) {
      pick = &r;
      break;
    }
  }
  if (!pick && !shownRows.empty()) pick = &shownRows.front();
  // With no rows shown, the fallback node takes the focus so that the page still has a focus
  // target.
  if (!pick) {
    fallbackFocusNode->requestFocus();
    return;
  }
  auto node = findWithDefault(pick->code);
  node->requestFocus();
  if (node->attached()) view_.ensureVisible(node, 0.3);
}

// ---- account deletion ----

KeyResult handleTvPageKey(TvPageKeys& keys, const FocusNodePtr& node, const KeyEvent& event) {
  // Releases are dropped first, so one press does not act twice; repeats pass on and keep moving
  // the focus.
  if (event.action == KeyAction::up) return KeyResult::ignored;
  if (keys.onTvSelectKey(event) == KeyResult::handled) return KeyResult::handled;
  TraversalDirection dir;
  switch (event.key) {
    case LogicalKey::arrowUp: dir = TraversalDirection::up; break;
    case LogicalKey::arrowDown: dir = TraversalDirection::down; break;
    case LogicalKey::arrowLeft: dir = TraversalDirection::left; break;
    case LogicalKey::arrowRight: dir = TraversalDirection::right; break;
    default: return KeyResult::ignored;
  }
  // A move that fails is reported as ignored, which leaves the key to the caller.
  return keys.moveFocus(node, dir) ? KeyResult::handled : KeyResult::ignored;
}

}  // namespace tavo::ui::home

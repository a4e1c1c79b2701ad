/*
 * Turns the VPN's regions into list tiles, orders and filters them, lays them out as rows of known
 * height, and runs the speed test behind their latency figures. setEntries sorts the tiles into
 * entries_, the search copies the matches into results_, and buildRegionRows makes rows that point
 * into that list, from which index and scroll offsets are summed. A speed test goes from
 * pickUntestedRegions through checkRegionSpeed to finishRun, which looks for regions still
 * untested. Figures and fingerprints are kept by region code, apart from the tiles, so they
 * outlast a new list.
 */
#include "ui/home/regions/selector.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home::regions {

RegionListTile initAutoRegionEntry(const std::optional<std::string>& name, const Translate& tr) {
  RegionListTile t;
  t.kind = EntryKind::autoEntry;
  t.code = "intelligent";
  t.name = name ? *name : "Auto";
  t.transName = name ? *name : (tr ? tr("auto") : "Auto");
  t.order = 1;
  return t;
}

// Order 2 puts Direct ahead of regions with the default 10000, but a favourite region still sorts
// before it, because regionTileLess compares favourites before order.
RegionListTile directRegionEntry(const Translate& tr) {
  RegionListTile t;
  t.kind = EntryKind::direct;
  t.code = "direct";
  t.name = "Direct";
  t.transName = tr ? tr("direct") : "Direct";
  t.order = 2;
  return t;
}

ProxyRegion proxyRegionOf(const VpnRegion& r) {
  ProxyRegion p{r.code, r.name, r.transName, {}};
  for (const auto& g : r.ingress) {
    ProxyNode node{g.name, {}};
    for (const auto& n : g.nodes) {
      IngressEntry e;
      e.type = n.type;
      e.addr = n.addr;
      e.domain = n.domains;
      if (n.shortIds) {
        std::vector<std::int64_t> ids;
        for (auto v : *n.shortIds) ids.push_back(static_cast<std::int64_t>(v));
        e.shortId = std::move(ids);
      }
      e.pubKey = n.publicKey;
      node.ingress.push_back(std::move(e));
    }
    p.nodes.push_back(std::move(node));
  }
  return p;
}

std::string toText(const RegionListTile& v) {
  const auto b = [](bool x) { return std::string(x ? "true" : "false"); };
  return "RegionListTile(code: " + v.code + ", name: " + v.name + ", transName: " + v.transName +
         ", usable: " + b(v.usable) + ", isFavorite: " + b(v.isFavorite) + ", order: " + std::to_string(v.order) + ")";
}

RegionListTile regionEntryOf(const VpnRegion& r) {
  RegionListTile t;
  t.code = r.code;
  t.name = r.name;
  t.transName = r.transName;
  t.usable = r.usable;
  t.isFavorite = r.isFavorite;
  t.group = proxyRegionOf(r);
  return t;
}

// Each key decides only when the earlier ones tie, which gives the strict ordering
// std::stable_sort requires. Auto, a favourite US, Direct (2) and a plain Japan (10000) come out
// in just that order.
bool regionTileLess(const RegionListTile& a, const RegionListTile& b) {
  const bool aa = a.kind == EntryKind::autoEntry, ba = b.kind == EntryKind::autoEntry;
  if (aa != ba) return aa;
  if (a.isFavorite != b.isFavorite) return a.isFavorite;
  if (a.order != b.order) return a.order < b.order;
  return lowerAscii(a.name) < lowerAscii(b.name);
}

void sortRegionTiles(std::vector<RegionListTile>& tiles) { std::stable_sort(tiles.begin(), tiles.end(), regionTileLess); }

// The match is a substring test on three texts, so "int" finds Auto through its code
// "intelligent". The result holds copies.
std::vector<RegionListTile> searchRegionTiles(const std::vector<RegionListTile>& entries, const std::string& query) {
  std::vector<RegionListTile> out;
  if (query.empty()) {
    out = entries;
  } else {
    const std::string q = lowerAscii(query);
    for (const auto& t : entries) {
      if (lowerAscii(t.code).find(q) != std::string::npos || lowerAscii(t.name).find(q) != std::string::npos ||
          lowerAscii(t.transName).find(q) != std::string::npos)
        out.push_back(t);
    }
  }
  sortRegionTiles(out);
  return out;
}

// Rows carry positions into listed, not tiles, so they hold only for the very list they were built
// from; sorting or filtering it again calls for new rows.
std::vector<RegionRow> buildRegionRows(const std::vector<RegionListTile>& listed, bool searching, const Translate& tr) {
  struct Section {
    RegionSection section;
    std::string title;
    std::vector<std::size_t> members;
  };
  std::vector<Section> sections;
  if (searching) {
    Section s{RegionSection::search, {}, {}};
    for (std::size_t i = 0; i < listed.size(); ++i) s.members.push_back(i);
    sections.push_back(std::move(s));
  } else {
    Section top{RegionSection::top, {}, {}};
    Section fav{RegionSection::favorite, tr ? tr("home_region_favorite") : "home_region_favorite", {}};
    Section all{RegionSection::all, tr ? tr("tv_all_locations") : "tv_all_locations", {}};
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (!listed[i].isRegion()) top.members.push_back(i);
      else if (listed[i].isFavorite) fav.members.push_back(i);
      else all.members.push_back(i);
    }
    sections = {std::move(top), std::move(fav), std::move(all)};
  }
  std::vector<RegionRow> rows;
  for (const auto& s : sections) {
    if (s.members.empty()) continue;
    if (!s.title.empty()) rows.push_back(RegionRow{true, s.section, s.title, 0, false, false});
    // The last row of a section has no divider: a titled section with two tiles takes 47 + 60.5 +
    // 60 = 167.5.
    for (std::size_t k = 0; k < s.members.size(); ++k)
      rows.push_back(RegionRow{false, s.section, {}, s.members[k], k == 0, k + 1 == s.members.size()});
  }
  return rows;
}

namespace {
// The first character of a UTF-8 text, ASCII letters in upper case.
std::string firstCharacterUpper(const std::string& s) {
  if (s.empty()) return {};
  std::size_t len = 1;
  // The lead byte tells the length: 0xE6, which starts 日, gives 3 bytes. A text that ends early
  // yields the bytes it has.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c >= 0xF0) len = 4;
  else if (c >= 0xE0) len = 3;
  else if (c >= 0xC0) len = 2;
  std::string out = s.substr(0, std::min(len, s.size()));
  if (out.size() == 1 && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}
}  // namespace

// Walks the rows adding up their extents from base, the height above the first row. With base 0,
// Auto and Direct take 60.5 + 60, so the star lands on the favourites header at 120.5; one
// favourite (47 + 60) and the next header (47) put the first letter at 274.5.
std::vector<std::pair<std::string, double>> regionIndexOffsets(const std::vector<RegionRow>& rows,
                                                               const std::vector<RegionListTile>& listed, double base) {
  std::vector<std::pair<std::string, double>> out;
  if (rows.empty()) return out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& label, double at) {
    if (label.empty() || !seen.insert(label).second) return;
    out.emplace_back(label, at);
  };
  add("\u2315", 0);
  double offset = base;
  for (const auto& r : rows) {
    if (r.header) {
      if (r.section == RegionSection::favorite) add("\u2605", offset);
    } else if (r.section != RegionSection::top && r.entry < listed.size()) {
      const auto& t = listed[r.entry];
      // In a search, Auto and Direct are not in the top section, so the order test is what leaves
      // them out, with their 1 and 2.
      if (t.order >= 4 && !t.name.empty()) add(t.isFavorite ? "\u2605" : firstCharacterUpper(t.name), offset);
    }
    offset += r.extent();
  }
  return out;
}

std::optional<double> estimateRowOffset(const std::vector<RegionRow>& rows, const std::vector<RegionListTile>& listed,
                                        const std::string& code, double base) {
  if (code.empty()) return std::nullopt;
  const std::string want = lowerAscii(code);
  double offset = base;
  for (const auto& r : rows) {
    // A header's entry is 0 by default, so without the header test it would match the first tile.
    if (!r.header && r.entry < listed.size() && lowerAscii(listed[r.entry].code) == want) return offset;
    offset += r.extent();
  }
  return std::nullopt;
}

// Focusing an empty search field swaps the rows for the hint, and the first typed character brings
// them back. The slow banner needs an unfocused, empty search and a measured access link.
SelectorItems selectorItems(bool searchFocused, const std::string& query, bool resultsEmpty,
                            const std::optional<AccessLatency>& access) {
  SelectorItems it;
  if (!searchFocused && query.empty() && access) it.slowBannerKey = accessSlowHintKey(*access);
  it.searchHint = searchFocused && query.empty();
  it.noResults = !query.empty() && resultsEmpty;
  it.listRows = !it.searchHint;
  return it;
}

double RegionIndexBar::cellHeight(double available) const {
  if (offsets_.empty() || available <= 0) return 0;
  return std::min(18.0, available / static_cast<double>(offsets_.size()));
}

std::optional<RegionIndexBar::Jump> RegionIndexBar::selectAt(double y, double cell,
                                                             std::optional<std::pair<double, double>> extents) {
  const auto n = static_cast<std::ptrdiff_t>(offsets_.size());
  if (n == 0 || !(cell > 0)) return std::nullopt;
  // With cell 18, y 40 gives index 2 and y -5 gives -1, which the clamp raises to 0, so a drag
  // past either end holds the outermost label.
  const auto i = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(std::floor(y / cell)), 0, n - 1);
  const auto& [label, offset] = offsets_[static_cast<std::size_t>(i)];
  if (current_ == label) return std::nullopt;
  current_ = label;
  Jump j{label, std::nullopt};
  // std::clamp requires its lower bound not to exceed the upper, hence the inner max.
  if (extents) j.offset = std::clamp(offset, extents->first, std::max(extents->first, extents->second));
  return j;
}

// Centres a height of 56 on the current cell and keeps it on the strip: ten cells of 18 put index
// 2 at 36 + 9 - 28 = 17, and index 0 at 0 instead of -19. A label that setOffsets has removed
// gives none.
std::optional<double> RegionIndexBar::bubbleTop(double cell) const {
  if (!current_) return std::nullopt;
  for (std::size_t f = 0; f < offsets_.size(); ++f) {
    if (offsets_[f].first != *current_) continue;
    const double n = static_cast<double>(offsets_.size());
    return std::clamp(static_cast<double>(f) * cell + cell / 2 - 28, 0.0, std::max(n * cell - 56, 0.0));
  }
  return std::nullopt;
}

// ---- selector state ----

std::shared_ptr<RegionSelectorState> RegionSelectorState::create(RuntimeScheduler& sched, Port port) {
  // The constructor is private, out of reach of std::make_shared, and a shared_ptr must own the
  // state because checkRegionSpeed calls shared_from_this. The scheduler is held by reference and
  // has to outlive the state.
  return std::shared_ptr<RegionSelectorState>(new RegionSelectorState(sched, std::move(port)));
}

void RegionSelectorState::setEntries(std::vector<RegionListTile> entries, const Translate& tr) {
  entries_ = std::move(entries);
  sortRegionTiles(entries_);
  const bool hasAuto = std::any_of(entries_.begin(), entries_.end(),
                                   [](const RegionListTile& t) { return t.kind == EntryKind::autoEntry; });
  if (!hasAuto) {
    entries_.insert(entries_.begin(), initAutoRegionEntry(std::nullopt, tr));
    sortRegionTiles(entries_);
  }
  results_ = searchRegionTiles(entries_, query_);
  notify();
}

void RegionSelectorState::setQuery(std::string q) {
  query_ = std::move(q);
  results_ = searchRegionTiles(entries_, query_);
  notify();
}

SelectorItems RegionSelectorState::items() const {
  return selectorItems(searchFocused_, query_, results_.empty(), access_);
}

std::vector<RegionRow> RegionSelectorState::rows(const Translate& tr) const {
  if (!items().listRows) return {};
  return buildRegionRows(results_, !query_.empty(), tr);
}

std::optional<RegionSpeedResult> RegionSelectorState::figure(const std::string& code) const {
  auto it = latencyByCode_.find(code);
  if (it == latencyByCode_.end()) return std::nullopt;
  return it->second;
}

void RegionSelectorState::setFigure(const std::string& code, RegionSpeedResult r) {
  auto it = latencyByCode_.find(code);
  if (it != latencyByCode_.end() && it->second == r) return;
  latencyByCode_[code] = r;
  if (port_.figureChanged) port_.figureChanged(code);
}

// Collects the regions with no recorded fingerprint or a different one. The outcome does not
// count: a region that failed is left alone until its fingerprint changes. An unset mayMeasure
// permits the run.
void RegionSelectorState::pickUntestedRegions() {
  if (running_) return;
  if (port_.mayMeasure && !port_.mayMeasure()) return;
  std::vector<RegionListTile> candidates;
  for (const auto& t : entries_) {
    if (!t.isRegion() || !regionQualifies(t.group)) continue;
    auto it = testedFingerprints_.find(t.code);
    if (it != testedFingerprints_.end() && it->second == regionFingerprint(t.group)) continue;
    candidates.push_back(t);
  }
  if (!candidates.empty()) checkRegionSpeed(std::move(candidates));
}

void RegionSelectorState::checkRegionSpeed(std::vector<RegionListTile> regions) {
  if (!port_.signedIn || !port_.signedIn()) return;
  std::vector<ProxyRegion> groups;
  std::map<std::string, std::string> fingerprints;
  for (const auto& t : regions) {
    fingerprints[t.code] = regionFingerprint(t.group);
    // Recorded at the start, not on success: finishRun picks again after the run, and without this
    // entry it would choose the same regions over and over.
    testedFingerprints_[t.code] = fingerprints[t.code];
    groups.push_back(t.group);
  }
  // Set before the figures are announced, so a listener that calls pickUntestedRegions from there
  // returns at once.
  if (!regions.empty()) running_ = true;
  for (const auto& t : regions) setFigure(t.code, {ProxyRegionSpeedStatus::loading, std::nullopt});
  notify();

  std::weak_ptr<RegionSelectorState> weak = shared_from_this();
  // Gives the state only while it exists and its list is on screen; an unset port_.shown counts as
  // on screen.
  const auto shown = [weak]() -> std::shared_ptr<RegionSelectorState> {
    auto self = weak.lock();
    if (!self || (self->port_.shown && !self->port_.shown())) return nullptr;
    return self;
  };
  // The direct addresses are refreshed first, for at most five seconds: a refresh that never
  // answers must not hold the figures on "loading".
  struct Gate {
    bool passed = false;
    RuntimeScheduler::TimerId timer = 0;
  };
  // The timer and the refresh answer each hold their own copy of probe, so the gate is shared
  // between the copies: the first to arrive passes and the other returns.
  auto gate = std::make_shared<Gate>();
  auto probe = [weak, shown, groups = std::move(groups), fingerprints = std::move(fingerprints), gate]() mutable {
    if (gate->passed) return;
    gate->passed = true;
    auto self = weak.lock();
    if (!self) return;
    self->sched_.cancelTimer(gate->timer);
    // A hidden list still needs finishRun, or running_ would stay set and block later tests.
    if (!shown()) {
      self->finishRun();
      return;
    }
    if (!self->port_.measure) {
      logError("[HomeRegionSelector] checkRegionSpeed failed", "no probe service");
      for (auto& [code, fp] : fingerprints) {
        auto f = self->figure(code);
        if (f && f->status == ProxyRegionSpeedStatus::loading) self->setFigure(code, {ProxyRegionSpeedStatus::failed, {}});
      }
      self->finishRun();
      return;
    }
    // Figures and the access result are dropped while the list is hidden, but the end of the run
    // checks only that the state exists, so running_ is cleared either way.
    self->port_.measure(
        std::move(groups),
        [shown, fingerprints](const std::string& code, Latency latency) {
          auto self = shown();
          if (!self) return;
          auto want = fingerprints.find(code);
          // The region is looked up in the current entries, which may have been replaced during
          // the run. After a fingerprint mismatch, the pick in finishRun finds the region untested
          // again.
          for (const auto& t : self->entries_) {
            if (t.code != code) continue;
            // A region whose nodes changed meanwhile keeps loading until it is measured again.
            if (want == fingerprints.end() || regionFingerprint(t.group) != want->second) return;
            self->setFigure(code, latency ? RegionSpeedResult{ProxyRegionSpeedStatus::success, latency}
                                          : RegionSpeedResult{ProxyRegionSpeedStatus::failed, std::nullopt});
            return;
          }
        },
        [shown](const AccessLatency& a) {
          if (auto self = shown()) {
            self->access_ = a;
            self->notify();
          }
        },
        [weak] {
          if (auto self = weak.lock()) self->finishRun();
        });
  };
  // Started before the refresh is requested, so that an answer given at once finds the timer id in
  // the gate and cancels it.
  gate->timer = sched_.startTimer(kRefreshDirectLimitMs, false, [probe]() mutable {
    logWarn("[HomeRegionSelector] refreshDirectAddrs did not answer in 5 s; probing");
    probe();
  });
  if (port_.refreshDirectAddrs) port_.refreshDirectAddrs([probe](bool) mutable { probe(); });
  else probe();
}

// Clears running_ first because pickUntestedRegions returns while it is set. On screen, each
// finished run picks again, which covers regions added or changed meanwhile and stops when no
// candidate is left.
void RegionSelectorState::finishRun() {
  running_ = false;
  if (port_.shown && !port_.shown()) {
    // The list left the screen during the run and its late figures were dropped. The state
    // outlives the list: a region left on "loading" loses that figure and its fingerprint, so
    // the next time the list is shown it is measured again instead of spinning for good.
    for (auto it = latencyByCode_.begin(); it != latencyByCode_.end();) {
      if (it->second.status != ProxyRegionSpeedStatus::loading) {
        ++it;
        continue;
      }
      testedFingerprints_.erase(it->first);
      // Copied because the erase below destroys the key, while the listener still needs it.
      const std::string code = it->first;
      it = latencyByCode_.erase(it);
      if (port_.figureChanged) port_.figureChanged(code);
    }
    notify();
    return;
  }
  notify();
  pickUntestedRegions();
}

}  // namespace tavo::ui::home::regions

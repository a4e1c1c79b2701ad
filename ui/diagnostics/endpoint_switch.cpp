/*
 * Loads the business endpoints, offers them in a dialog and sends the chosen one to the core, all
 * through the hooks in d_. The panel path runs load, choose, applyChoice and a second load, and
 * keeps its list in endpoints_; the TV path fetches for itself and hands the list straight to the
 * dialog. The callbacks capture this, so the object must outlive a pending fetch, dialog or
 * switch.
 */
#include "ui/diagnostics/endpoint_switch.hpp"

#include "ui/shell/logger.hpp"

namespace tavo::ui::diagnostics {

namespace {
// Calling an empty std::function throws, so a missing callback becomes a no-op and the code below
// can call done without testing it.
std::function<void()> orNothing(std::function<void()> f) {
  return f ? f : [] {};
}
}  // namespace

std::string endpointKindName(const BusinessEndpoint& e) {
  switch (e.type) {
    case 0: return "HTTPS";
    case 1: return "VLESS";
    default: return "NO_DNS";
  }
}

std::string endpointDescription(const BusinessEndpoint& e) {
  if (e.type == 0) return e.url;
  return e.domain + " (" + e.ip + ":" + std::to_string(e.port) + ")";
}

std::string currentEndpointText(const std::vector<BusinessEndpointChoice>& list) {
  for (const auto& c : list)
    if (c.isCurrent) return "Current:\n[Current] " + endpointKindName(c.endpoint) + "\n" + endpointDescription(c.endpoint);
  return "Current:\nNone";
}

void EndpointSwitch::load(bool refresh, std::function<void()> done) {
  done = orNothing(std::move(done));
  // A call during a load does not wait for it: done runs at once, with endpoints_ as it stands.
  if (loading_) return done();
  loading_ = true;
  changed();
  try {
    d_.fetch(refresh, [this, done](std::vector<BusinessEndpointChoice> list) {
      // A panel that went away keeps nothing of this load; the next one starts afresh.
      if (!d_.mounted()) {
        loading_ = false;
        return done();
      }
      // The list and the flag are set before changed() and done(), so both see the new list and
      // done() may itself start another load.
      endpoints_ = std::move(list);
      loading_ = false;
      changed();
      done();
    });
  } catch (const std::exception& e) {
    logError("Failed to load business endpoints: ", e.what());
    loading_ = false;
    if (d_.mounted()) {
      d_.notify(d_.translate("notice_endpoints_load_failed"), "error");
      changed();
    }
    done();
  }
}

void EndpointSwitch::switchEndpoint(std::function<void()> done) {
  done = orNothing(std::move(done));
  load(true, [this, done] {
    if (!d_.mounted()) return done();
    if (endpoints_.empty()) {
      d_.notify(d_.translate("notice_endpoints_unavailable"), "info");
      return done();
    }
    d_.choose(endpoints_, [this, done](std::optional<BusinessEndpointChoice> c) { applyChoice(std::move(c), true, done); });
  });
}

void EndpointSwitch::switchEndpointTv(std::function<void()> done) {
  done = orNothing(std::move(done));
  d_.showOverlay();
  try {
    d_.fetch(true, [this, done](std::vector<BusinessEndpointChoice> list) {
      d_.hideOverlay();
      if (!d_.mounted()) return done();
      if (list.empty()) {
        d_.notify(d_.translate("notice_endpoints_unavailable"), "info");
        return done();
      }
      d_.choose(list, [this, done](std::optional<BusinessEndpointChoice> c) { applyChoice(std::move(c), false, done); });
    });
  } catch (const std::exception& e) {
    d_.hideOverlay();
    logError("Failed to load business endpoints: ", e.what());
    d_.notify(d_.translate("notice_endpoints_load_failed"), "error");
    done();
  }
}

void EndpointSwitch::applyChoice(std::optional<BusinessEndpointChoice> choice, bool reload, std::function<void()> done) {
  if (!choice || choice->isCurrent) return done();
  d_.showOverlay();
  try {
    d_.apply(choice->endpoint, [this, reload, done](bool ok) {
      d_.hideOverlay();
      if (!ok) {
        d_.notify(d_.translate("notice_endpoint_switch_failed"), "error");
        return done();
      }
      // On the panel the success notice waits for the reload, so the list is already renewed when
      // it appears. load runs its callback after a failed fetch too, so the notice is not lost
      // with it.
      auto switched = [this, done] {
        d_.notify(d_.translate("notice_endpoint_switched"), "success");
        done();
      };
      if (reload) load(false, switched);
      else switched();
    });
  } catch (const std::exception& e) {
    d_.hideOverlay();
    logError("Failed to switch business endpoint: ", e.what());
    d_.notify(d_.translate("notice_endpoint_switch_failed"), "error");
    done();
  }
}

}  // namespace tavo::ui::diagnostics

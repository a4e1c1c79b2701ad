/*
 * Turns events from the UI bus into something to show. presentUiEvent picks the handler by the
 * event's type; a notice goes through presentNotice, which settles text, title, place, kind and
 * time, and the finished record is handed to the show hook. A fixed table of codes drives two
 * decisions at once: a code found in it takes its text from the "notice_" key and its kind from
 * the table. Adding or removing a code there therefore changes both wording lookup and colour.
 */
#include "ui/account/notices.hpp"

#include <map>

namespace tavo::ui::account {

namespace {
using K = kit::NoticeKind;
const std::map<std::string, K>& table() {
  // Built on first use and never destroyed, so a notice presented while static objects are being
  // torn down still finds the table intact.
  static const auto& t = *new std::map<std::string, K>([] {
    std::map<std::string, K> m;
    for (const char* c :
         {"connection_failed_message", "failed_please_try_again", "global_error", "select_node_failed",
          "report_upload_failed", "copy_failed", "share_failed", "protocol_load_error", "tv_scan_unrecognized",
          "try_again", "failed_to_launch", "failed_to_launch_url", "unable_to_launch_url", "language_switch_failed",
          "routing_change_failed", "apple_login_failed", "google_login_failed", "apple_login_token_null",
          "google_login_token_null", "apple_invalid_response", "apple_login_not_handled",
          "apple_login_not_interactive", "apple_export_credentials_failed", "apple_import_credentials_failed",
          "apple_credential_excluded", "apple_auth_unavailable", "apple_login_error", "apple_credentials_error",
          "apple_login_generic_error", "google_client_configuration_error", "google_login_interrupted",
          "google_provider_configuration_error", "google_ui_unavailable", "google_unknown_error",
          "google_user_mismatch"})
      m[c] = K::error;
    for (const char* c : {"vpn_config_tip_cancel", "sysext_approval_not_allowed", "socks5_proxy_error"})
      m[c] = K::warning;
    for (const char* c :
         {"home_traffic_hidden", "home_app_blocked_location", "home_app_unblocked_location", "skeins_request_success",
          "report_no_log", "email_invalid", "language_load_failed_use_local", "language_load_failed_use_english",
          "mesh_error", "routing_mode_required", "routing_keep_one", "home_invite_dismissed", "apple_login_canceled",
          "google_login_canceled", "apple_login_not_supported", "apple_login_failed_help",
          "google_login_failed_help"})
      m[c] = K::info;
    for (const char* c : {"home_app_deleted", "report_feedback_received", "invite_code_submit_success",
                          "tv_qr_confirm_success", "mesh_copied", "socks5_proxy_copied", "apple_login_successful",
                          "google_login_successful"})
      m[c] = K::success;
    return m;
  }());
  return t;
}
// The size has to exceed 3, so a parameter named just "Key" is left alone; without that its base
// name would be empty.
bool endsWithKey(const std::string& s) { return s.size() > 3 && s.compare(s.size() - 3, 3, "Key") == 0; }
}  // namespace

std::string noticeKeyFor(const std::string& code) { return table().count(code) ? "notice_" + code : code; }

std::optional<kit::NoticeKind> noticeTableKind(const std::string& code) {
  auto it = table().find(code);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

TextParams translateNoticeParams(const TextParams& params, const Translator& translate) {
  bool any = false;
  for (const auto& [k, v] : params) any = any || endsWithKey(k);
  if (!any) return params;
  TextParams out = params;
  // Walks the original list while out is changed, so adding and erasing entries cannot disturb the
  // loop.
  for (const auto& [k, v] : params) {
    if (!endsWithKey(k)) continue;
    const std::string& key = k;
    const std::string base = k.substr(0, k.size() - 3);
    // Looks in out, not in params, so a text filled in by an earlier entry is seen too. With
    // region empty and regionKey "mesh_copied", region takes the text of notice_mesh_copied; with
    // region "Paris" it stays "Paris".
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == base; });
    if (it == out.end()) out.emplace_back(base, translate(noticeKeyFor(v), {}));
    else if (it->second.empty()) it->second = translate(noticeKeyFor(v), {});
    std::erase_if(out, [&](const auto& p) { return p.first == key; });
  }
  return out;
}

NoticeDisplay presentNotice(const UiNotice& n, const Translator& translate, bool appVisible) {
  NoticeDisplay d;
  // A message from the sender wins over the code's text, but the code is still used below for the
  // kind. An empty message counts as none here.
  if (n.message && !n.message->empty()) d.text = *n.message;
  else if (!n.key.empty()) d.text = translate(noticeKeyFor(n.key), translateNoticeParams(n.params, translate));
  if (!n.secondKey.empty()) d.text += "\n" + translate(noticeKeyFor(n.secondKey), {});
  d.title = translate(n.titleKey.empty() ? "tip" : n.titleKey, {});
  // A presentation other than these two names, "auto" among them, lets the window's visibility
  // decide.
  if (n.presentation == "nativeAlert") d.nativeAlert = true;
  else if (n.presentation == "toast") d.nativeAlert = false;
  else d.nativeAlert = !appVisible;
  // The table beats the category and the display time the sender gave; those count for codes
  // outside the table. One code has its own time of 7 seconds.
  if (const auto kind = noticeTableKind(n.key)) {
    d.kind = *kind;
    d.seconds = n.key == "home_app_unblocked_location" ? 7 : kit::toastSeconds(*kind);
  } else if (n.category == "success" || n.category == "info" || n.category == "warning" || n.category == "error") {
    d.kind = kit::noticeKindFrom(n.category);  // a kind the sender named
    d.seconds = kit::toastSeconds(d.kind, n.displaySeconds > 0 ? std::optional<int>(n.displaySeconds) : std::nullopt);
  } else {
    // With neither a known code nor a known category, a notice that carries a message is taken as
    // an error and one with just a key as information.
    d.kind = n.message ? K::error : K::info;
    d.seconds = kit::toastSeconds(d.kind, n.displaySeconds > 0 ? std::optional<int>(n.displaySeconds) : std::nullopt);
  }
  return d;
}

NoticeDisplay presentErrorDetail(const UiErrorDetailNotice& n, const Translator& translate) {
  NoticeDisplay d;
  d.text = translate(noticeKeyFor(n.key), {}) + ": " + n.detail + "\n" + translate(noticeKeyFor(n.secondKey), {});
  d.kind = K::error;
  d.seconds = kit::toastSeconds(K::error);
  d.title = translate("tip", {});
  return d;
}

void presentUiEvent(const UiEvent& event, const NoticePresenterDeps& d) {
  struct Visit {
    const NoticePresenterDeps& d;
    void operator()(const UiNotice& n) const { d.show(presentNotice(n, d.translate, d.appVisible())); }
    void operator()(const UiErrorDetailNotice& n) const { d.show(presentErrorDetail(n, d.translate)); }
    void operator()(const UiLoadingOverlayEvent& e) const {
      if (e.show) d.showLoadingOverlay();
      else d.hideLoadingOverlay();
    }
    void operator()(const UiDismissPromptEvent&) const { d.dismissPrompt(); }
    void operator()(const UiCurrentRouteQuery& q) const {
      // A query that somebody has already answered is left alone, so it is not completed twice.
      // Without a mounted router the answer is an empty location, so the asker is not left
      // waiting.
      if (!q.completer || q.completer->completed()) return;
      q.completer->complete(d.currentRoute().value_or(UiRouteLocation{}));
    }
  };
  std::visit(Visit{d}, event);
}

}  // namespace tavo::ui::account

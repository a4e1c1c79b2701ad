/*
 * Holds one session token for the whole process and overwrites it with "***" in texts and
 * messages. set_session_token stores it; redacted and redact_secrets pass their texts to scrub.
 * One mutex covers storing and scrubbing, so a half-written token is never searched for.
 */
#include "core/ffi/secrets.hpp"

#include <mutex>

namespace tavo::ffi {
namespace {
std::mutex g_m;
std::string* g_token = nullptr;  // never destroyed

void scrub(std::string& text, const std::string& secret) {
    // Short values are no session tokens; scrubbing them would only garble the text.
    if (secret.size() < 8 || text.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), "***");
        // Steps past the inserted "***" so it is not searched again: with secret "12345678",
        // "a=12345678;" matches at 2, becomes "a=***;" and the search resumes at 5.
        pos += 3;
    }
}
}  // namespace

void set_session_token(const std::string& token) {
    std::lock_guard<std::mutex> lk(g_m);
    if (g_token == nullptr) g_token = new std::string;
    *g_token = token;
}

std::string redacted(std::string text) {
    std::lock_guard<std::mutex> lk(g_m);
    if (g_token != nullptr) scrub(text, *g_token);
    return text;
}

void redact_secrets(CoreMessage& message) {
    std::lock_guard<std::mutex> lk(g_m);
    if (g_token == nullptr || g_token->empty()) return;
    const std::string& s = *g_token;
    // Message types without a branch here pass through unchanged, so one that gains free text
    // needs its own.
    if (auto* m = std::get_if<LogMsg>(&message)) {
        scrub(m->text, s);
    } else if (auto* m = std::get_if<ExchangeReplyMsg>(&message)) {
        scrub(m->failure_message, s);
        scrub(m->timings, s);
        if (m->envelope) scrub(m->envelope->second, s);
    } else if (auto* m = std::get_if<CommandResultMsg>(&message)) {
        scrub(m->text1, s);
        scrub(m->text2, s);
        scrub(m->text3, s);
    } else if (auto* m = std::get_if<UiEventMsg>(&message)) {
        scrub(m->text1, s);
        scrub(m->text2, s);
    } else if (auto* m = std::get_if<ProbeReplyMsg>(&message)) {
        scrub(m->error, s);
    } else if (auto* m = std::get_if<ApiSpeedTestMsg>(&message)) {
        for (auto& e : m->entries) {
            if (e.error) scrub(*e.error, s);
        }
    }
}

}  // namespace tavo::ffi

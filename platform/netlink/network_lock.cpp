#include "platform/netlink/network_lock.hpp"

#include <nftables/libnftables.h>

#include <cstdio>
#include <memory>

#include "lib/loader/library.hpp"

namespace tavo::platform {
namespace {

// libnftables is loaded when the lock is first switched, restored or asked about, not with
// the daemon: it and the libraries it brings keep about half a megabyte resident, and a
// tunnel without the lock never needs them.
struct Nft {
  decltype(&nft_ctx_new) ctx_new;
  decltype(&nft_ctx_free) ctx_free;
  decltype(&nft_ctx_buffer_output) ctx_buffer_output;
  decltype(&nft_ctx_buffer_error) ctx_buffer_error;
  decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer;
  decltype(&nft_ctx_get_output_buffer) ctx_get_output_buffer;
  decltype(&nft_ctx_get_error_buffer) ctx_get_error_buffer;
};

// The library, loaded once; none when it cannot be loaded.
const Nft* nft() {
  static const Nft* loaded = []() -> const Nft* {
    static const loader::RuntimeLibrary lib("libnftables.so.1");
    static Nft n{};
    const bool found = lib.bind(n.ctx_new, "nft_ctx_new") && lib.bind(n.ctx_free, "nft_ctx_free") &&
                       lib.bind(n.ctx_buffer_output, "nft_ctx_buffer_output") &&
                       lib.bind(n.ctx_buffer_error, "nft_ctx_buffer_error") &&
                       lib.bind(n.run_cmd_from_buffer, "nft_run_cmd_from_buffer") &&
                       lib.bind(n.ctx_get_output_buffer, "nft_ctx_get_output_buffer") &&
                       lib.bind(n.ctx_get_error_buffer, "nft_ctx_get_error_buffer");
    return found ? &n : nullptr;
  }();
  return loaded;
}

struct CtxDeleter {
  const Nft* api;
  void operator()(nft_ctx* c) const { api->ctx_free(c); }
};

// Runs one nftables script as a single transaction: what it listed on success, else what
// nftables said.
struct NftResult {
  bool ok = false;
  std::string text;
};
NftResult run_nft(const std::string& script) {
  const Nft* api = nft();
  if (!api) return {false, "nftables is not available"};
  std::unique_ptr<nft_ctx, CtxDeleter> ctx(api->ctx_new(NFT_CTX_DEFAULT), CtxDeleter{api});
  if (!ctx) return {false, "nftables is not available"};
  api->ctx_buffer_output(ctx.get());
  api->ctx_buffer_error(ctx.get());
  const bool ok = api->run_cmd_from_buffer(ctx.get(), script.c_str()) == 0;
  // Each getter call hands out the buffer and starts it afresh: read it once.
  const char* said = ok ? api->ctx_get_output_buffer(ctx.get()) : api->ctx_get_error_buffer(ctx.get());
  std::string text = said ? said : "";
  if (ok) return {true, std::move(text)};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return {false, text.empty() ? std::string("nftables refused the ruleset") : text};
}

std::optional<std::string> error_of(NftResult r) {
  if (r.ok) return std::nullopt;
  return std::move(r.text);
}

// Interface names come from the daemon's own settings; anything outside the
// kernel's name alphabet is refused rather than written into a ruleset.
std::string interface_pattern(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 1 < name.size() && name[i + 1] == 'd') return out + "*";
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return "";
    out += c;
  }
  return out;
}

}  // namespace

NetworkLock::NetworkLock(std::string tunnel_name, std::uint32_t mark)
    : interface_match_(interface_pattern(tunnel_name)), mark_(mark) {}

std::string NetworkLock::ruleset() const {
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", mark_);
  std::string s = "table inet " + std::string(kTable) + " {\n";
  s += "  chain output {\n";
  s += "    type filter hook output priority 0; policy drop;\n";
  s += "    oifname \"lo\" accept\n";
  if (!interface_match_.empty()) s += "    oifname \"" + interface_match_ + "\" accept\n";
  s += "    meta mark " + std::string(mark) + " accept\n";
  // DHCP (both families) and IPv6 router and neighbour discovery keep the
  // physical link configured while everything else waits for the tunnel.
  s += "    udp sport 68 udp dport 67 accept\n";
  s += "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
  s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 "
       "accept\n";
  s += "    icmpv6 type mld2-listener-report ip6 daddr ff02::16 accept\n";
  s += "  }\n}\n";
  return s;
}

std::optional<std::string> NetworkLock::engage() {
  if (interface_match_.empty()) return std::string("invalid tunnel interface name");
  // Adding then deleting makes the replacement work whether or not the table
  // is already there, all in one transaction.
  return error_of(
      run_nft("add table inet " + std::string(kTable) + "\ndelete table inet " + kTable + "\n" + ruleset()));
}

std::optional<std::string> NetworkLock::release() {
  return error_of(run_nft("add table inet " + std::string(kTable) + "\ndelete table inet " + kTable + "\n"));
}

std::optional<bool> NetworkLock::engaged(std::string* error) {
  auto listed = run_nft("list tables inet");
  if (!listed.ok) {
    if (error) *error = listed.text;
    return std::nullopt;
  }
  const std::string& out = listed.text;
  const std::string want = "table inet " + std::string(kTable);
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, end - at, want) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace tavo::platform

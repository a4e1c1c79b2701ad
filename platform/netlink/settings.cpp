/*
 * Puts a tunnel's addresses, routes, policy rules and DNS servers in force and takes rules, routes
 * and DNS away again. RtnetlinkSettings::apply goes from link to addresses, routes, rules and
 * resolver, stops at the first error and leaves what is already done for revert(). revert() works
 * through cleanup_stale(), which finds rules and routes by priority and table number, not by
 * remembered state, so it also serves after a crash. ResolvConfFile likewise keeps its state in
 * the saved file on disk, not in the object.
 */
#include "platform/netlink/settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/netlink/rtnl.hpp"

namespace tavo::platform {

using netlink::Rtnl;

namespace {

std::string err_text(const std::string& what, int rc) { return what + ": " + std::strerror(-rc); }

bool write_proc(const std::string& path, const char* value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value, std::strlen(value)) > 0;
  ::close(fd);
  return ok;
}

int mask_len(const std::string& mask) {
  in_addr a{};
  if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return -1;
  std::uint32_t m = ntohl(a.s_addr);
  int n = __builtin_popcount(m);
  if (n != 0 && n != 32 && (m << n) != 0) return -1;  // not contiguous
  return n;
}

int set_link(Rtnl& nl, int index, int mtu) {
  nlmsghdr* nlh = nl.begin(RTM_NEWLINK, 0);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return nl.request(nlh);
}

int add_address(Rtnl& nl, int index, int family, const void* addr, int prefix, std::uint32_t flags) {
  nlmsghdr* nlh = nl.begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<std::uint8_t>(family);
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  std::size_t len = family == AF_INET ? 4 : 16;
  mnl_attr_put(nlh, IFA_LOCAL, len, addr);
  mnl_attr_put(nlh, IFA_ADDRESS, len, addr);
  if (flags) mnl_attr_put_u32(nlh, IFA_FLAGS, flags);
  return nl.request(nlh);
}

int add_route(Rtnl& nl, int family, const void* dst, int dst_len, std::uint32_t table, int oif, bool throw_route) {
  nlmsghdr* nlh = nl.begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<std::uint8_t>(family);
  rtm->rtm_dst_len = static_cast<std::uint8_t>(dst_len);
  // rtm_table has only 8 bits, too few for a number such as 0x7476 (29814); RTA_TABLE below
  // carries the full value.
  rtm->rtm_table = RT_TABLE_UNSPEC;
  rtm->rtm_protocol = RTPROT_STATIC;
  // A throw route ends the lookup in this table and lets the next policy rule decide, so it needs
  // no output interface. The unicast routes here have no gateway, hence link scope.
  rtm->rtm_scope = throw_route ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rtm->rtm_type = throw_route ? RTN_THROW : RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  if (dst_len > 0) mnl_attr_put(nlh, RTA_DST, family == AF_INET ? 4 : 16, dst);
  if (!throw_route) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(oif));
  return nl.request(nlh);
}

// Adds or deletes one policy rule. A deletion sends just family, action, priority and table, so it
// need not know the mark. An addition uses NLM_F_EXCL: an identical rule already present gives
// -EEXIST, so leftovers have to be cleaned up before a new apply.
int rule(Rtnl& nl, bool add, int family, std::uint32_t priority, std::uint32_t table, bool suppress,
         std::optional<std::uint32_t> not_fwmark) {
  nlmsghdr* nlh = nl.begin(add ? RTM_NEWRULE : RTM_DELRULE, add ? (NLM_F_CREATE | NLM_F_EXCL) : 0);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<std::uint8_t>(family);
  frh->action = FR_ACT_TO_TBL;
  frh->table = table < 256 ? static_cast<std::uint8_t>(table) : RT_TABLE_UNSPEC;
  if (not_fwmark) frh->flags = FIB_RULE_INVERT;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, priority);
  mnl_attr_put_u32(nlh, FRA_TABLE, table);
  if (add && suppress) mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, 0);
  if (add && not_fwmark) {
    mnl_attr_put_u32(nlh, FRA_FWMARK, *not_fwmark);
    mnl_attr_put_u32(nlh, FRA_FWMASK, 0xffffffffu);
  }
  return nl.request(nlh);
}

// Each request deletes one matching rule, and a loop ends at the first error, normally that none
// is left, or after 16. Priorities and tables have to match those that apply() adds.
void delete_rules(Rtnl& nl, const RtnetlinkConfig& c) {
  for (int family : {AF_INET, AF_INET6}) {
    // Each rule at most a few times over (an earlier run may have added it repeatedly).
    for (int i = 0; i < 16 && rule(nl, false, family, c.rule_priority, RT_TABLE_MAIN, false, std::nullopt) == 0; ++i) {
    }
    for (int i = 0; i < 16 && rule(nl, false, family, c.rule_priority + 1, c.table, false, std::nullopt) == 0; ++i) {
    }
  }
}

// Deletes the routes of one table in both families. Dump replies share the buffer that begin()
// writes to, so matching messages are first copied into victims, and the delete requests go out
// after both dumps have finished.
void flush_table(Rtnl& nl, std::uint32_t table) {
  std::vector<std::vector<char>> victims;
  for (int family : {AF_INET, AF_INET6}) {
    nlmsghdr* nlh = nl.begin(RTM_GETROUTE, 0);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<std::uint8_t>(family);
    nl.dump(nlh, [&](const nlmsghdr* m) {
      const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      std::uint32_t t = r->rtm_table;
      netlink::for_each_attr(m, sizeof(rtmsg), [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == RTA_TABLE) t = mnl_attr_get_u32(attr);
      });
      if (t == table) victims.emplace_back(reinterpret_cast<const char*>(m), reinterpret_cast<const char*>(m) + m->nlmsg_len);
    });
  }
  for (auto& v : victims) {
    nlmsghdr* nlh = nl.begin(RTM_DELROUTE, 0);
    auto* src = reinterpret_cast<nlmsghdr*>(v.data());
    std::size_t body = src->nlmsg_len - NLMSG_HDRLEN;
    // The dumped route's own header and attributes become the delete request, so it names that
    // very route.
    std::memcpy(mnl_nlmsg_get_payload(nlh), mnl_nlmsg_get_payload(src), body);
    nlh->nlmsg_len += static_cast<std::uint32_t>(NLMSG_ALIGN(body));
    nl.request(nlh);
  }
}

}  // namespace

std::vector<std::string> parse_nameservers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word, addr;
    if (ls >> word >> addr && word == "nameserver") out.push_back(addr);
  }
  return out;
}

ResolvConfFile::ResolvConfFile(std::string path, std::string saved_path)
    : path_(std::move(path)), saved_path_(std::move(saved_path)) {}

namespace {
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
// Writes a temporary file beside the target and renames it over path, so a reader sees the old
// content or the new, not a part. The rename replaces a symbolic link itself and leaves its target
// untouched.
bool replace_file(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp = path + ".tavo-tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ::fchmod(fd, mode) == 0 && ok;
  // The data goes to disk before the rename, so a power loss does not leave the new name with
  // missing content.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}
// A bind-mounted file (as in a private mount namespace) cannot be renamed over; it is
// rewritten in place instead.
bool put_file(const std::string& path, const std::string& content) {
  if (replace_file(path, content, 0644)) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}
}  // namespace

// Replaces the file with a list of dns.servers. The original is saved first, and an error there
// returns before path_ is touched. A saved file that already exists is kept: path_ may by then
// hold the tunnel's own servers, which must not be taken for the original.
std::optional<std::string> ResolvConfFile::apply(const DNSSettings& dns, const std::string&) {
  struct stat st{};
  if (::lstat(saved_path_.c_str(), &st) != 0) {
    // Save the original once: a link is saved as "link:<target>", a file by its content.
    std::string saved;
    char target[4096];
    ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
    if (n > 0) {
      saved = "link:" + std::string(target, static_cast<std::size_t>(n)) + "\n";
    } else {
      auto content = slurp(path_);
      saved = "file:\n" + content.value_or("");
    }
    if (!replace_file(saved_path_, saved, 0600)) return "cannot save " + path_;
  }
  std::string out = "# Written by the tunnel; the original returns when the tunnel stops.\n";
  for (const auto& s : dns.servers) out += "nameserver " + s + "\n";
  if (!put_file(path_, out)) return "cannot write " + path_;
  return std::nullopt;
}

// Puts the original back, as a link or as content according to the saved prefix. With no saved
// file it does nothing. The saved file is deleted only after success, so a failed restore can be
// tried again.
void ResolvConfFile::restore() {
  auto saved = slurp(saved_path_);
  if (!saved) return;
  bool ok = false;
  if (saved->rfind("link:", 0) == 0) {
    std::string target = saved->substr(5);
    while (!target.empty() && target.back() == '\n') target.pop_back();
    std::string tmp = path_ + ".tavo-tmp";
    ::unlink(tmp.c_str());
    ok = ::symlink(target.c_str(), tmp.c_str()) == 0 && ::rename(tmp.c_str(), path_.c_str()) == 0;
  } else if (saved->rfind("file:\n", 0) == 0) {
    ok = put_file(path_, saved->substr(6));
  }
  if (ok) ::unlink(saved_path_.c_str());
}

std::vector<std::string> ResolvConfFile::physical_resolvers() {
  auto saved = slurp(saved_path_);
  if (saved && saved->rfind("file:\n", 0) == 0) return parse_nameservers(saved->substr(6));
  if (saved && saved->rfind("link:", 0) == 0) {
    std::string target = saved->substr(5);
    while (!target.empty() && target.back() == '\n') target.pop_back();
    // A relative link counts from the directory of path_: with /etc/resolv.conf and ../run/x the
    // file read is /etc/../run/x.
    if (!target.empty() && target[0] != '/') target = path_.substr(0, path_.rfind('/') + 1) + target;
    return parse_nameservers(slurp(target).value_or(""));
  }
  return parse_nameservers(slurp(path_).value_or(""));
}

RtnetlinkSettings::RtnetlinkSettings(RtnetlinkConfig config, std::shared_ptr<ResolverConfigurator> resolver)
    : config_(std::move(config)), resolver_(std::move(resolver)) {}

std::optional<std::string> RtnetlinkSettings::apply(const TunnelNetworkSettings& s) {
  if (s.proxy && !s.proxy->empty()) return std::string("proxy settings are not supported");
  Rtnl nl;
  if (!nl.ok()) return std::string("netlink unavailable");
  int index = netlink::if_index(config_.ifname);
  if (index <= 0) return "no interface " + config_.ifname;
  if (int rc = set_link(nl, index, s.mtu.value_or(0)); rc != 0) return err_text("link", rc);
  // Set as soon as the first change is made, so that revert() also undoes an apply that fails
  // further down.
  applied_ = true;
  (void)write_proc("/proc/sys/net/ipv4/conf/all/src_valid_mark", "1");

  if (s.ipv4) {
    for (std::size_t i = 0; i < s.ipv4->addresses.size(); ++i) {
      in_addr a{};
      if (inet_pton(AF_INET, s.ipv4->addresses[i].c_str(), &a) != 1) return "bad IPv4 address";
      int len = i < s.ipv4->subnet_masks.size() ? mask_len(s.ipv4->subnet_masks[i]) : 32;
      if (len < 0) return std::string("bad IPv4 mask");
      if (int rc = add_address(nl, index, AF_INET, &a, len, 0); rc != 0) return err_text("IPv4 address", rc);
    }
    // Included routes go in first, then excluded ones as throw routes. For an equal prefix the
    // later replaces the earlier, so the exclusion wins.
    for (bool excluded : {false, true}) {
      for (const auto& r : excluded ? s.ipv4->excluded_routes : s.ipv4->included_routes) {
        in_addr d{};
        int len = mask_len(r.subnet_mask);
        if (inet_pton(AF_INET, r.destination.c_str(), &d) != 1 || len < 0) return std::string("bad IPv4 route");
        if (int rc = add_route(nl, AF_INET, &d, len, config_.table, index, excluded); rc != 0)
          return err_text("IPv4 route", rc);
      }
    }
  }
  if (s.ipv6) {
    (void)write_proc("/proc/sys/net/ipv6/conf/" + config_.ifname + "/disable_ipv6", "0");
    for (std::size_t i = 0; i < s.ipv6->addresses.size(); ++i) {
      in6_addr a{};
      if (inet_pton(AF_INET6, s.ipv6->addresses[i].c_str(), &a) != 1) return std::string("bad IPv6 address");
      int len = i < s.ipv6->network_prefix_lengths.size() ? s.ipv6->network_prefix_lengths[i] : 128;
      if (int rc = add_address(nl, index, AF_INET6, &a, len, IFA_F_NODAD); rc != 0) return err_text("IPv6 address", rc);
    }
    for (bool excluded : {false, true}) {
      for (const auto& r : excluded ? s.ipv6->excluded_routes : s.ipv6->included_routes) {
        in6_addr d{};
        // The range is checked here because add_route narrows the length to 8 bits: 256 would turn
        // into 0, a default route.
        if (inet_pton(AF_INET6, r.destination.c_str(), &d) != 1 || r.prefix_length < 0 || r.prefix_length > 128)
          return std::string("bad IPv6 route");
        if (int rc = add_route(nl, AF_INET6, &d, r.prefix_length, config_.table, index, excluded); rc != 0)
          return err_text("IPv6 route", rc);
      }
    }
  }
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !s.ipv6) continue;
    if (family == AF_INET && !s.ipv4) continue;
    if (int rc = rule(nl, true, family, config_.rule_priority, RT_TABLE_MAIN, true, std::nullopt); rc != 0)
      return err_text("rule", rc);
    if (int rc = rule(nl, true, family, config_.rule_priority + 1, config_.table, false, config_.fwmark); rc != 0)
      return err_text("rule", rc);
  }
  if (s.dns && resolver_) {
    if (auto e = resolver_->apply(*s.dns, config_.ifname)) return e;
  }
  return std::nullopt;
}

// The flag makes a second call do nothing. No destructor calls this, so the owner has to.
// Addresses stay until the interface goes.
void RtnetlinkSettings::revert() {
  if (!applied_) return;
  applied_ = false;
  cleanup_stale(config_, resolver_.get());
}

// Works when the interface is already gone, as config.ifname is not read. Rules are removed before
// routes so that lookups are not steered into a half-emptied table. DNS is restored even if
// netlink is unavailable.
void RtnetlinkSettings::cleanup_stale(const RtnetlinkConfig& config, ResolverConfigurator* resolver) {
  Rtnl nl;
  if (nl.ok()) {
    delete_rules(nl, config);
    flush_table(nl, config.table);
  }
  if (resolver) resolver->restore();
}

}  // namespace tavo::platform

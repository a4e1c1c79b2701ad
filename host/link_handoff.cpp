/*
 * Passes a link between processes over a Unix stream socket. The sender writes a four-byte length
 * and then the link's bytes, and waits for a single byte of 1, which the listener sends once its
 * callback has returned. Both ends move their bytes through the same loop, so a change to this
 * framing must be made on both. The listener serves one connection at a time on its own thread,
 * which the destructor wakes through a pipe and joins before closing the descriptors.
 */
#include "host/link_handoff.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tavo::host {

namespace {

std::optional<sockaddr_un> addressOf(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 bytes is the longest
  // usable path.
  if (s.size() >= sizeof(a.sun_path)) return std::nullopt;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

int connectTo(const std::filesystem::path& p) {
  const auto a = addressOf(p);
  if (!a) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads or writes exactly n bytes, waiting at most timeoutMs for each step.
bool transfer(int fd, char* buf, std::size_t n, bool write, int timeoutMs) {
  std::size_t done = 0;
  while (done < n) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t r = write ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, n - done, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A recv of 0 means the peer closed before all n bytes came.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::filesystem::path linkSocketPath(const std::filesystem::path& stateDir) { return stateDir / "link.sock"; }

Handoff handLinkToRunningHost(const std::filesystem::path& stateDir, const std::string& link) {
  // Connecting comes before the length check, so an empty or overlong link still gives NoHost when
  // nobody listens.
  const int fd = connectTo(linkSocketPath(stateDir));
  if (fd < 0) return Handoff::NoHost;
  if (link.empty() || link.size() > kMaxHandedLink) {
    ::close(fd);
    return Handoff::Refused;
  }
  // High byte first: a link of 300 bytes sends 0, 0, 1, 44.
  char head[4] = {static_cast<char>(link.size() >> 24), static_cast<char>(link.size() >> 16),
                  static_cast<char>(link.size() >> 8), static_cast<char>(link.size())};
  std::string body = link;
  char ack = 0;
  // The answer gets a longer wait because the listener runs onLink first, which in main may retry
  // for about 2 seconds.
  const bool ok = transfer(fd, head, 4, true, 2000) && transfer(fd, body.data(), body.size(), true, 2000) &&
                  transfer(fd, &ack, 1, false, 5000) && ack == 1;
  ::close(fd);
  return ok ? Handoff::Taken : Handoff::Refused;
}

LinkListener::LinkListener(const std::filesystem::path& stateDir, std::function<void(const std::string&)> onLink)
    : path_(linkSocketPath(stateDir)), onLink_(std::move(onLink)) {
  const auto a = addressOf(path_);
  if (!a) return;
  // A host still answering there keeps it; a file nobody answers on is a leftover.
  if (const int live = connectTo(path_); live >= 0) {
    ::close(live);
    return;
  }
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return;  // never remove anything but a socket
    ::unlink(path_.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // bind creates the socket file with mode 0600 under this mask. The mask is process-wide, so it
  // is put back at once.
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  // Set only after every step succeeded: a negative fd_ tells listening() and the destructor that
  // nothing was started. run() reads it, so it precedes the thread.
  fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

LinkListener::~LinkListener() {
  if (fd_ < 0) return;
  const char b = 0;
  [[maybe_unused]] const auto w = ::write(wake_[1], &b, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void LinkListener::run() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so shutdown wins over a waiting connection.
    if (p[1].revents) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    char head[4];
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
        transfer(c, head, 4, false, 2000)) {
      // Going through unsigned char keeps bytes of 128 and above from being sign-extended where
      // char is signed.
      const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(head[0])) << 24) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(head[1])) << 16) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(head[2])) << 8) |
                            static_cast<unsigned char>(head[3]);
      std::string link(n, '\0');
      if (n > 0 && n <= kMaxHandedLink && transfer(c, link.data(), n, false, 2000)) {
        onLink_(link);
        char ack = 1;
        transfer(c, &ack, 1, true, 2000);
      }
    }
    ::close(c);
  }
}

}  // namespace tavo::host

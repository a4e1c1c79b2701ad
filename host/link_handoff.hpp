#pragma once
// One running tavo-host per state folder takes the links the desktop hands out: a second
// tavo-host started with --link (the "tavo" scheme handler) passes its link to the running one
// over a Unix socket in the state folder and exits. The socket is the user's alone (0600 in the
// 0700 folder), and the running host takes a link only from a peer of its own user id, at most
// 4096 bytes, one per connection.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tavo::host {

inline constexpr std::size_t kMaxHandedLink = 4096;

// The socket's path in a state folder.
std::filesystem::path linkSocketPath(const std::filesystem::path& stateDir);

enum class Handoff {
  Taken,    // a running host read the link and answered
  NoHost,   // no host answers in the state folder: the link stays with the caller
  Refused,  // a host runs but did not take the link (empty, longer than 4096 bytes, no answer)
};
// Hands the link to the host running on the state folder, if any. Only NoHost leaves the
// caller free to start on that folder itself.
Handoff handLinkToRunningHost(const std::filesystem::path& stateDir, const std::string& link);

// Listens in the state folder while it lives; each link read goes to onLink on the listener's
// thread. A socket file left by a host that is gone is replaced; one a live host answers on is
// left alone (listening() is then false).
class LinkListener {
 public:
  LinkListener(const std::filesystem::path& stateDir, std::function<void(const std::string&)> onLink);
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  void run();
  std::filesystem::path path_;
  std::function<void(const std::string&)> onLink_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tavo::host

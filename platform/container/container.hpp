// The shared container of the provider and the host: a directory (default
// /var/lib/tavo/group/<group id>, root:tavo 2750) holding the defaults suite, the log files
// and the command-output files; and the secure store, a root-only directory beside it.
//
// The defaults suite is one binary property list, "<suite>.plist" in the container, read
// again whenever the file changed and written under an exclusive lock on "<suite>.plist.lock"
// (re-read, change, temporary sibling, flush, rename), so two processes that write different
// keys lose nothing. Files are 0640, group "tavo" when that group exists.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/container/files.hpp"
#include "platform/container/value.hpp"

namespace tavo::platform {

inline constexpr const char* kDefaultStateDir = "/var/lib/tavo";
inline constexpr const char* kContainerGroup = "tavo";

class DefaultsSuite {
 public:
  // `dir` is the container's descriptor (borrowed; it must outlive the suite).
  DefaultsSuite(int dir, std::string suite, std::optional<gid_t> group);

  std::optional<Value> get(const std::string& key);
  bool set(const std::string& key, Value value);
  bool remove(const std::string& key);
  // Forgets the cached copy; the next read loads the file.
  void synchronize();
  // Every key and value (tests, diagnostics).
  Dict snapshot();

  const std::string& file_name() const { return file_; }

 private:
  bool refresh_locked();
  bool modify(const std::function<void(Dict&)>& change);

  int dir_;
  std::string file_;
  std::optional<gid_t> group_;
  std::mutex mu_;
  Dict cache_;
  bool loaded_ = false;
  ino_t ino_ = 0;
  off_t size_ = -1;
  struct timespec mtime_{};
};

// A root-only store of small secrets: one 0600 file per item in a 0700 directory.
class SecureStore {
 public:
  explicit SecureStore(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> get(const std::string& item);
  bool set(const std::string& item, const std::string& secret);
  bool remove(const std::string& item);

 private:
  DirFd open(bool create);
  static std::string file_name(const std::string& item);
  std::string dir_;
  std::mutex mu_;
};

class AppGroup {
 public:
  // `state_dir` holds "group/<id>" and "secure"; nothing is created until first use.
  AppGroup(std::string state_dir, std::string group_id);

  const std::string& group_id() const { return group_id_; }
  const std::string& state_dir() const { return state_dir_; }
  // The container directory's path, or nothing when it cannot be created or opened.
  std::optional<std::string> container_path();
  // The container's descriptor, or -1.
  int container_fd();
  // The process-wide suite object for the group's identifier, or null.
  DefaultsSuite* shared_defaults();
  // A fresh suite object on the same file (the "opened on the spot" accesses).
  std::unique_ptr<DefaultsSuite> open_suite();
  SecureStore& secure_store() { return secure_; }

 private:
  bool ensure();
  std::string state_dir_;
  std::string group_id_;
  std::string path_;
  std::once_flag once_;
  DirFd dir_;
  std::optional<gid_t> gid_;
  std::unique_ptr<DefaultsSuite> suite_;
  SecureStore secure_;
};

}  // namespace tavo::platform

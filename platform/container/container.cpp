/*
 * Keeps settings shared between processes in a property list, and secrets in single files beside
 * it. AppGroup creates the container directory on first use and lends its descriptor to the
 * DefaultsSuite objects, which reach their files through it. A suite serves reads from a cache
 * that it checks against the file's identity each time, and sends every change through modify,
 * which holds a mutex against threads and a file lock against other processes. SecureStore does
 * not depend on the container and opens its directory anew for each call.
 */
#include "platform/container/container.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace tavo::platform {

namespace {
// Group members may read but not write: the lock file is opened O_RDWR, which this mode denies
// them.
constexpr mode_t kFileMode = 0640;

// Holds an exclusive flock for as long as the object lives; the caller must check held(). The lock
// sits on a file of its own because the property list is replaced by a rename, and a lock on it
// would stay with the old file. flock belongs to the open file, so two suite objects in one
// process also exclude each other.
class FileLock {
 public:
  FileLock(int dir, const std::string& name, std::optional<gid_t> group) {
    fd_ = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd_ < 0) return;
    struct stat st{};
    // A second name would hand the group below to whatever file it stands for.
    if (!regular_with_one_name(fd_) || ::fstat(fd_, &st) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (group && st.st_gid != *group) (void)::fchown(fd_, static_cast<uid_t>(-1), *group);
    // Waits without a time limit; a signal only restarts the wait.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
}  // namespace

DefaultsSuite::DefaultsSuite(int dir, std::string suite, std::optional<gid_t> group)
    : dir_(dir), file_(std::move(suite) + ".plist"), group_(group) {}

// The caller holds mu_. Inode, size and modification time together identify the file: changing a 1
// to a 2 may keep the size, but the rename brings in another file.
bool DefaultsSuite::refresh_locked() {
  struct stat st{};
  if (::fstatat(dir_, file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    cache_.clear();
    loaded_ = true;
    // No file has size -1, so one that appears later is noticed even though loaded_ is set.
    size_ = -1;
    return true;
  }
  if (loaded_ && st.st_ino == ino_ && st.st_size == size_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
      st.st_mtim.tv_nsec == mtime_.tv_nsec)
    return true;
  // A file that cannot be read or holds no dictionary counts as empty, and is not parsed again
  // until it changes. The identity stored below was taken before the read, so a file replaced in
  // between is loaded by the next call.
  cache_.clear();
  if (auto bytes = read_file_at(dir_, file_)) {
    if (auto v = from_plist(bytes->data(), bytes->size()); v && v->as_dict()) cache_ = *v->as_dict();
  }
  loaded_ = true;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ = st.st_mtim;
  return true;
}

std::optional<Value> DefaultsSuite::get(const std::string& key) {
  std::lock_guard lk(mu_);
  refresh_locked();
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

Dict DefaultsSuite::snapshot() {
  std::lock_guard lk(mu_);
  refresh_locked();
  return cache_;
}

void DefaultsSuite::synchronize() {
  std::lock_guard lk(mu_);
  loaded_ = false;
}

bool DefaultsSuite::modify(const std::function<void(Dict&)>& change) {
  std::lock_guard lk(mu_);
  FileLock lock(dir_, file_ + ".lock", group_);
  if (!lock.held()) return false;
  // Forces a read under the lock, so the change is applied to what other processes last wrote and
  // not to the cache.
  loaded_ = false;
  refresh_locked();
  // The change works on a copy, so a failed write leaves the cache as it was read.
  Dict next = cache_;
  change(next);
  auto bytes = to_binary_plist(Value(next));
  if (!bytes || !write_file_at(dir_, file_, *bytes, kFileMode, group_)) return false;
  cache_ = std::move(next);
  loaded_ = false;  // the next read picks up the new file's identity
  return true;
}

bool DefaultsSuite::set(const std::string& key, Value value) {
  if (value.is_nil()) return remove(key);
  // Moving the value is fine because modify calls the function at most once.
  return modify([&](Dict& d) { d[key] = std::move(value); });
}

bool DefaultsSuite::remove(const std::string& key) {
  return modify([&](Dict& d) { d.erase(key); });
}

std::string SecureStore::file_name(const std::string& item) {
  std::string out;
  // Keeps the name to one path component: "tavo/stored_authz" becomes "tavo_stored_authz", and
  // ".." becomes "__".
  for (char c : item) out += (c == '/' || c == '.') ? '_' : c;
  return out;
}

DirFd SecureStore::open(bool create) {
  // Only set creates the directory; get and remove treat a missing one as a missing item.
  if (create) return open_directory(dir_, 0700, std::nullopt);
  return DirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> SecureStore::get(const std::string& item) {
  std::lock_guard lk(mu_);
  DirFd d = open(false);
  if (!d) return std::nullopt;
  auto bytes = read_file_at(d.get(), file_name(item), 1u << 20);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool SecureStore::set(const std::string& item, const std::string& secret) {
  std::lock_guard lk(mu_);
  DirFd d = open(true);
  if (!d) return false;
  return write_file_at(d.get(), file_name(item),
                       std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), 0600,
                       std::nullopt);
}

bool SecureStore::remove(const std::string& item) {
  std::lock_guard lk(mu_);
  DirFd d = open(false);
  return d && ::unlinkat(d.get(), file_name(item).c_str(), 0) == 0;
}

// secure_ reads the member state_dir_, since the parameter has been moved from. This relies on
// state_dir_ being declared before secure_.
AppGroup::AppGroup(std::string state_dir, std::string group_id)
    : state_dir_(std::move(state_dir)), group_id_(std::move(group_id)), secure_(state_dir_ + "/secure") {
  path_ = state_dir_ + "/group/" + group_id_;
}

bool AppGroup::ensure() {
  // Runs once per object, so a failure is final: later calls return false without another attempt.
  std::call_once(once_, [this] {
    gid_ = platform::group_id(kContainerGroup);
    DirFd group_root = open_directory(state_dir_ + "/group", 0755, std::nullopt);
    if (!group_root) return;
    // With the group present, the 02000 bit makes new files in the directory inherit it.
    dir_ = open_subdirectory(group_root.get(), group_id_, true, gid_ ? 02750 : 0750, gid_);
    if (dir_) suite_ = std::make_unique<DefaultsSuite>(dir_.get(), group_id_, gid_);
  });
  return static_cast<bool>(dir_);
}

std::optional<std::string> AppGroup::container_path() {
  if (!ensure()) return std::nullopt;
  return path_;
}

int AppGroup::container_fd() { return ensure() ? dir_.get() : -1; }

DefaultsSuite* AppGroup::shared_defaults() { return ensure() ? suite_.get() : nullptr; }

std::unique_ptr<DefaultsSuite> AppGroup::open_suite() {
  if (!ensure()) return nullptr;
  // The new suite has its own cache but borrows this object's descriptor, so it must not outlive
  // the AppGroup.
  return std::make_unique<DefaultsSuite>(dir_.get(), group_id_, gid_);
}

}  // namespace tavo::platform

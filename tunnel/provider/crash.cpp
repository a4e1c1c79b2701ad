#include "tunnel/provider/crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lib/encoding/hex.hpp"
#include "platform/container/container.hpp"

namespace tavo::tunnel::crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGTRAP, SIGTERM};
constexpr int kFrames = 32;
constexpr std::size_t kPathMax = 966;
constexpr std::size_t kImagesMax = 1024;
constexpr std::uintptr_t kImageWindow = 1ull << 30;  // 1 GiB
constexpr std::size_t kAltStack = 64 * 1024;
constexpr std::size_t kMinAltStack = 32 * 1024;  // what the handler needs, with room

struct Image {
  std::uintptr_t header;  // load address of the lowest segment
  std::uintptr_t slide;
  std::size_t path;  // where its path (at most kPathMax bytes, then '\0') starts in `paths`
};

// The loaded images as an installation found them, sized to what was loaded (a few dozen
// images, their paths packed end to end): room for the most images with room for the
// longest path in each would keep a megabyte resident for the tunnel's whole life.
struct ImageSet {
  std::vector<Image> images;
  std::string paths;
};

std::mutex g_mu;  // installation, removal and reopening; never taken by the handler
std::atomic<int> g_fd{-1};
std::atomic<void**> g_frames{nullptr};
// Handlers that have begun. A handler ends the process, so once one has begun the frame
// buffer and the descriptor it may be using stay as they are.
std::atomic<int> g_handling{0};
std::atomic<ImageSet*> g_images{nullptr};
platform::AppGroup* g_group = nullptr;
unsigned g_installation = 0;

void write_text(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void write_text(int fd, const char* s) { write_text(fd, s, std::strlen(s)); }

// Appends `n` as decimal, or as `width` lower-case hexadecimal digits, to buf at pos.
std::size_t put_decimal(char* buf, std::size_t pos, long n) {
  char tmp[24];
  std::size_t len = 0;
  bool neg = n < 0;
  unsigned long v = neg ? static_cast<unsigned long>(-(n + 1)) + 1 : static_cast<unsigned long>(n);
  do {
    tmp[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (neg) buf[pos++] = '-';
  while (len) buf[pos++] = tmp[--len];
  return pos;
}
std::size_t put_hex16(char* buf, std::size_t pos, std::uintptr_t v) {
  for (int i = 15; i >= 0; --i) buf[pos++] = tavo::encoding::hex_digit(static_cast<unsigned>(v >> (i * 4)));
  return pos;
}
std::size_t put(char* buf, std::size_t pos, const char* s) {
  std::size_t n = std::strlen(s);
  std::memcpy(buf + pos, s, n);
  return pos + n;
}

void handler(int sig) {
  const int saved_errno = errno;
  g_handling.fetch_add(1);  // before the loads below: the removal then leaves them alone
  int fd = g_fd.load();
  if (fd < 0) fd = 2;
  void** frames = g_frames.load();
  char line[1024];  // a frame line reaches 1,021 bytes with its line feed
  std::size_t pos = put(line, 0, "\n[CRASH] Signal Received: ");
  pos = put_decimal(line, pos, sig);
  line[pos++] = '\n';
  write_text(fd, line, pos);
  write_text(fd, "--- CRASH BACKTRACE ---\n");
  if (!frames) {
    write_text(fd, "Error: Buffer Missing\n");
  } else {
    int n = ::backtrace(frames, kFrames);
    if (n <= 0) write_text(fd, "[No backtrace frames found - Omit Frame Pointer is likely ON]\n");
    const ImageSet* set = g_images.load();
    const std::size_t images = set ? set->images.size() : 0;
    for (int i = 0; i < n; ++i) {
      auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
      if (addr == 0) continue;
      pos = 0;
      line[pos++] = '#';
      line[pos++] = static_cast<char>('0' + i / 10);
      line[pos++] = static_cast<char>('0' + i % 10);
      line[pos++] = ' ';
      line[pos++] = ' ';
      const Image* image = nullptr;
      for (std::size_t k = 0; k < images; ++k) {
        const Image& im = set->images[k];
        if (im.header == 0) continue;
        if (im.header <= addr && addr < im.header + kImageWindow) {
          image = &im;
          break;
        }
      }
      if (image) {
        pos = put(line, pos, "addr=0x");
        pos = put_hex16(line, pos, addr);
        pos = put(line, pos, " slide=0x");
        pos = put_hex16(line, pos, image->slide);
        line[pos++] = ' ';
        pos = put(line, pos, set->paths.data() + image->path);
      } else {
        pos = put(line, pos, "[Unknown Image]");
      }
      line[pos++] = '\n';
      write_text(fd, line, pos);
    }
  }
  write_text(fd, "-----------------------\n");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

int collect_image(dl_phdr_info* info, size_t, void* data) {
  auto* set = static_cast<ImageSet*>(data);
  if (set->images.size() >= kImagesMax) return 1;
  std::uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
  Image im{};
  im.header = lowest == UINTPTR_MAX ? 0 : info->dlpi_addr + lowest;
  im.slide = info->dlpi_addr;
  im.path = set->paths.size();
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  std::string path = name;
  if (path.empty() && set->images.empty()) {
    // The main program has no name here: take the executable's own path.
    char exe[kPathMax + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, kPathMax);
    if (n > 0) path.assign(exe, static_cast<std::size_t>(n));
  }
  set->paths.append(path, 0, std::min(path.size(), kPathMax));
  set->paths.push_back('\0');
  set->images.push_back(im);
  return 0;
}

int open_log(platform::AppGroup* group) {
  int dir = group ? group->container_fd() : -1;
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = -1;
  if (dir >= 0) {
    // Opened without waiting: a pipe planted under the name would hold the open (and later
    // every write of a handler) until someone reads it.
    fd = ::openat(dir, "notify.log", flags | O_NONBLOCK, 0640);
    if (fd >= 0 && !platform::regular_with_one_name(fd)) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      if (auto gid = platform::group_id(platform::kContainerGroup)) (void)::fchown(fd, static_cast<uid_t>(-1), *gid);
    }
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/notify.log";
    fd = ::open(path.c_str(), flags | O_NONBLOCK, 0640);
    // The temporary folder is everyone's: append only to a file of our own with no other name.
    struct stat st {};
    if (fd >= 0 && (!platform::regular_with_one_name(fd) || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

namespace {

// The alternate stack this thread mapped, given back when the thread ends.
struct ThreadStack {
  void* mem = nullptr;
  std::size_t size = 0;
  ~ThreadStack() {
    if (!mem) return;
    // Only while it is still the thread's alternate stack: a runtime that replaced or
    // dropped it meanwhile owns what is there now.
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem && !(cur.ss_flags & SS_DISABLE) &&
        !(cur.ss_flags & SS_ONSTACK)) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) == 0) ::munmap(mem, size);
    }
  }
};

}  // namespace

void prepare_thread() {
  thread_local ThreadStack stack;
  thread_local bool done = false;
  if (done) return;
  done = true;
  // A big enough alternate stack the thread already has (a sanitizer's) serves as well.
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kMinAltStack) return;
  const std::size_t size = std::max<std::size_t>(SIGSTKSZ, kAltStack);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, size);
    return;
  }
  stack.mem = mem;
  stack.size = size;
}

unsigned install(platform::AppGroup* group) {
  std::lock_guard lk(g_mu);
  g_group = group;
  const unsigned installation = ++g_installation;
  int fd = open_log(group);
  if (fd >= 0) {
    int old = g_fd.exchange(fd);
    if (old >= 0) ::close(old);
  }
  if (!g_frames.load()) g_frames.store(new void*[kFrames]());
  // backtrace() loads its unwinder on first use: never inside the handler.
  void* warm[2];
  (void)::backtrace(warm, 2);
  auto* images = new ImageSet;
  ::dl_iterate_phdr(collect_image, images);
  // A handler that began before the exchange may be reading the earlier set; it ends the
  // process, so that set is left to it. One that begins after it reads the new one.
  ImageSet* earlier = g_images.exchange(images);
  if (g_handling.load() == 0) delete earlier;
  prepare_thread();
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  if (int cur = g_fd.load(); cur >= 0) {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &tm);
    std::string line = std::string("Sigsegv Log system started at ") + date + "\n";
    write_text(cur, line.data(), line.size());
  }
  return installation;
}

void uninstall(unsigned installation) {
  std::lock_guard lk(g_mu);
  if (installation != g_installation) return;
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  int fd = g_fd.exchange(-1);
  void** frames = g_frames.exchange(nullptr);
  g_group = nullptr;
  // A handler that began before the exchanges may hold either; it ends the process, so they
  // are left to it. One that begins after them finds neither.
  if (g_handling.load() != 0) return;
  if (fd >= 0) ::close(fd);
  delete[] frames;
}

void reopen() {
  std::lock_guard lk(g_mu);
  int cur = g_fd.load();
  if (cur < 0) return;
  int fd = open_log(g_group);
  if (fd < 0) return;
  // Same descriptor number, new file: a handler running now writes to one or the other.
  ::dup3(fd, cur, O_CLOEXEC);
  ::close(fd);
}

}  // namespace tavo::tunnel::crash

/*
 * Keeps downloaded bytes on disk, one file per address, and hands them back on request. put and
 * get both derive the file's place through pathFor, so they agree on it without an index. put
 * fills a temporary file and renames it over the target, which lets a concurrent get see either
 * the old or the new bytes. A get that fails for whatever reason looks like a plain miss to the
 * caller.
 */
#include "ui/shell/pack_file_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <span>

#include "lib/encoding/hex.hpp"

namespace tavo::ui {

namespace {

std::string sha256Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  return tavo::encoding::hex_encode(std::span<const std::uint8_t>(md.data(), len));
}

// Closes the descriptor on scope exit, which covers the early returns in get and put.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept fewer bytes than asked, so the loop goes on from the first unwritten one.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The directory exists as a real directory (not a link), creating it owner-only when missing.
bool ensureDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  // EEXIST means something created the name after the lstat above; the check below then decides
  // whether it is a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

UrlFileCache::UrlFileCache(std::string dir, std::string extension)
    : dir_(std::move(dir)), extension_(std::move(extension)) {}

std::string UrlFileCache::pathFor(const std::string& url) const {
  return dir_ + "/" + sha256Hex(url) + "." + extension_;
}

std::optional<std::string> UrlFileCache::get(const std::string& url) {
  if (dir_.empty() || url.empty()) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the S_ISREG check then turns
  // it away.
  Fd f{::open(pathFor(url).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
  std::string out;
  std::array<char, 8192> buf{};
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is checked again on the bytes really read.
    if (out.size() > kMaxFileBytes) return std::nullopt;
  }
  return out;
}

bool UrlFileCache::put(const std::string& url, const std::string& bytes, const std::string& /*etag*/) {
  if (dir_.empty() || url.empty() || bytes.size() > kMaxFileBytes) return false;
  if (!ensureDir(dir_)) return false;
  const std::string target = pathFor(url);
  std::random_device rd;
  const std::string temp = target + ".tmp" + std::to_string(rd());
  {
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return false;
    // The bytes are synced before the rename, so that after a crash the target name does not point
    // at a file whose content never reached the disk.
    if (!writeAll(f.fd, bytes) || ::fsync(f.fd) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace tavo::ui

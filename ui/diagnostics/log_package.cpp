/*
 * Gets the network log from the host as one file or as text, compresses it and lays out the upload
 * body. getNetworkLog filters the host's paths and either answers the single small file or merges
 * through fileWork; getNetworkLogContent builds on it and reads the result in a second fileWork
 * call. The work step leaves its result in a shared optional that the following step reads, and an
 * optional left empty means failure. The file helpers throw, while the functions that answer an
 * optional catch, log and answer none.
 */
#include "ui/diagnostics/log_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "lib/methodcodec/json.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "ui/bridges/native_gateway.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::diagnostics {

namespace fs = std::filesystem;
namespace mc = tavo::methodcodec;

namespace {

// A MessagePack string header holds at most a 32-bit length, so 0xFFFFFFFF bytes is the longest
// text that can be written.
void checkLength(const std::string& s) {
  if (s.size() > 0xFFFFFFFFull) throw std::length_error("String is too long to be serialized with msgpack.");
}

// Closes the descriptor in every case.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice, and by then the number may belong to another
  // open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Call this directly after the failing call, since later calls may overwrite errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// write may take only part of the data, so the loop moves on by what was taken: of 10000 bytes
// with 4096 written, 5904 remain. An interrupted call is repeated, and a result of 0 counts as an
// error so that the loop cannot spin.
void writeAll(int fd, const void* data, std::size_t n, const fs::path& p) {
  const auto* b = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error(errnoText("cannot write " + p.string()));
    b += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A new private file (0600), never through a link; an earlier file of the name is replaced.
void writePrivateFile(const fs::path& p, const void* data, std::size_t n) {
  // O_EXCL below refuses an existing name, so the old entry has to go first. unlink removes a link
  // itself and not its target; ENOENT only means there was nothing to replace.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(errnoText("cannot replace " + p.string()));
  Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) throw std::runtime_error(errnoText("cannot create " + p.string()));
  writeAll(f.fd, data, n, p);
  // Some write errors show up only when the data is flushed, so the file counts as written only
  // after this succeeds.
  if (::fsync(f.fd) != 0) throw std::runtime_error(errnoText("cannot write " + p.string()));
}

// Reads up to length bytes from offset. The result is shorter when the file ends earlier, for
// instance because it shrank after its size was taken; bytes appended since then are left out.
std::string readRange(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) throw std::runtime_error(errnoText("cannot open " + p.string()));
  std::string out(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t r = ::pread(f.fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error(errnoText("cannot read " + p.string()));
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  out.resize(got);
  return out;
}

bool validUtf8(const std::string& s) {
  return msgpack::valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Malformed sequences become U+FFFD, one per maximal invalid prefix.
std::string lossyUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 110xxxxx starts two bytes, 1110xxxx three and 11110xxx four.
    // A continuation byte or another invalid lead gives 0 and is replaced.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is malformed too; this test also keeps the loop
    // below inside the string.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1 &&
        !validUtf8(s.substr(i, len)))  // overlong forms, surrogates, beyond U+10FFFF
      ok = false;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, so a good character after a broken one is kept: for the bytes C3 41,
      // C3 is replaced and the A survives.
      ++i;
    }
  }
  return out;
}

std::string listText(const mc::MethodValue& v) {
  const auto* list = v.as_list();
  if (!list) return mc::to_json(v).dump();
  std::string out = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    const auto& e = (*list)[i];
    // Texts appear without quotes and other elements as JSON, as in [/a.log, 3].
    out += e.as_string() ? *e.as_string() : mc::to_json(e).dump();
  }
  return out + "]";
}

}  // namespace

std::vector<std::uint8_t> feedbackUploadBody(const FeedbackUpload& u) {
  checkLength(u.desc);
  checkLength(u.scene);
  if (u.email) checkLength(*u.email);
  msgpack::Writer w;
  // The count must match the pairs written below. A missing email leaves out its key as well,
  // instead of sending a nil.
  w.map_header(u.email ? 3 : 2);
  // The keys in their fixed order.
  static constexpr std::string_view kDesc = "desc", kEmail = "email", kScene = "scene";
  w.str(kDesc);
  w.str(u.desc);
  if (u.email) {
    w.str(kEmail);
    w.str(*u.email);
  }
  w.str(kScene);
  w.str(u.scene);
  const auto& meta = w.bytes();
  std::vector<std::uint8_t> body;
  body.reserve(4 + meta.size() + u.logBytes.size());
  const auto n = static_cast<std::uint32_t>(meta.size());
  // Highest byte first: a map of 300 bytes (0x012C) gives 00 00 01 2C. The reader needs this
  // length to find where the log bytes begin.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(n >> shift));
  body.insert(body.end(), meta.begin(), meta.end());
  body.insert(body.end(), u.logBytes.begin(), u.logBytes.end());
  return body;
}

std::vector<fs::path> existingLogFiles(const mc::MethodValue& reply) {
  std::vector<fs::path> out;
  const auto* list = reply.as_list();
  if (!list) return out;
  for (const auto& v : *list) {
    const auto* s = v.as_string();
    // With an error code, a path that cannot be examined counts as absent and does not throw away
    // the rest of the list.
    std::error_code ec;
    if (s && !s->empty() && fs::exists(*s, ec)) out.emplace_back(*s);
  }
  return out;
}

std::string readLogTail(const fs::path& file) {
  const std::uint64_t size = fs::file_size(file);
  if (size <= kMaxLogBytes) {
    std::string whole = readRange(file, 0, size);
    if (!validUtf8(whole)) throw std::runtime_error("the log " + file.string() + " is not valid UTF-8");
    return whole;
  }
  // The subtraction cannot wrap, as size is above the limit here: a file of 6000000 bytes is read
  // from offset 757120.
  std::string tail = readRange(file, size - kMaxLogBytes, kMaxLogBytes);
  // Drops the line that the cut probably split: "abc\ndef" becomes "def". Without a line feed, or
  // when the first one is the last byte, the tail stays whole, because cutting would leave nothing
  // or has no place to start.
  const auto d = tail.find('\n');
  if (d != std::string::npos && d + 1 < tail.size()) tail.erase(0, d + 1);
  // The cut may fall inside a multi-byte character, so a strict check would reject logs that are
  // themselves well formed.
  return lossyUtf8(tail);
}

fs::path mergeNetworkLogs(const std::vector<fs::path>& files, const fs::path& dir) {
  std::string buffer;
  for (const auto& f : files) {
    if (!buffer.empty()) buffer += "\n\n";
    buffer += "===== " + f.filename().string() + " =====\n";
    buffer += readLogTail(f);
  }
  const fs::path target = dir / kMergedLogName;
  // All files are read before the target is touched, so a failed read leaves an earlier merged log
  // in place.
  writePrivateFile(target, buffer.data(), buffer.size());
  return target;
}

std::vector<std::uint8_t> gzipBytes(std::span<const std::uint8_t> data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The buffer is sized for the worst case, so one deflate call with Z_FINISH is enough and any
  // result but Z_STREAM_END is a failure.
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(written);
  return out;
}

std::optional<fs::path> compressLogFile(const fs::path& file, const fs::path& dir, std::int64_t nowMs) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    logError("Log file does not exist: " + file.string());
    return std::nullopt;
  }
  try {
    const std::string bytes = readRange(file, 0, fs::file_size(file));
    const auto gz = gzipBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const fs::path target = dir / ("log_" + std::to_string(nowMs) + ".gz");
    // The archive is written and flushed before the merged source is removed, so a failure up to
    // here keeps the source.
    writePrivateFile(target, gz.data(), gz.size());
    // A merged log of ours has served its purpose; the host's own files are never touched.
    if (file.filename() == kMergedLogName && file.parent_path() == dir) fs::remove(file, ec);
    return target;
  } catch (const std::exception& e) {
    logError("Error compressing log file", e.what());
    return std::nullopt;
  }
}

std::optional<fs::path> privateLogDirectory() {
  static std::mutex mu;
  static std::optional<fs::path> dir;
  std::lock_guard lock(mu);
  // Only a success is remembered; after a failure the next call tries again.
  if (dir) return dir;
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "tavo-log-XXXXXX").string();
  if (ec) pattern = "/tmp/tavo-log-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) {
    logError("[NativeGateway] getNetworkLog error: ", errnoText("cannot make a private folder"));
    return std::nullopt;
  }
  dir = fs::path(pattern);
  return dir;
}

void getNetworkLog(NativeGateway& gateway, const fs::path& dir, const FileWork& fileWork,
                   std::function<void(std::optional<fs::path>)> done) {
  gateway.invoke("get.network.log", mc::MethodValue(), [dir, fileWork, done](const mc::Envelope& e) {
    try {
      if (!e.success) {
        logError("[NativeGateway] getNetworkLog error: ", hostFailureText(e));
        return done(std::nullopt);
      }
      const auto* list = e.result.as_list();
      if (!list || list->empty()) {
        logError("[NativeGateway] getNetworkLog error: logFilePath is null or empty");
        return done(std::nullopt);
      }
      const auto files = existingLogFiles(e.result);
      if (files.empty()) {
        logError("[NativeGateway] Log files do not exist: " + listText(e.result));
        return done(std::nullopt);
      }
      // A single small file skips fileWork, so done runs directly in the gateway's callback.
      if (files.size() == 1 && fs::file_size(files[0]) <= kMaxLogBytes) return done(files[0]);
      auto merged = std::make_shared<std::optional<fs::path>>();
      fileWork(
          [files, dir, merged] {
            // The outer try has usually been left when this work runs, so errors must be caught
            // here; merged then stays empty and done gets none.
            try {
              *merged = mergeNetworkLogs(files, dir);
            } catch (const std::exception& ex) {
              logError("[NativeGateway] getNetworkLog error: ", ex.what());
            }
          },
          [merged, done] { done(*merged); });
    } catch (const std::exception& ex) {
      logError("[NativeGateway] getNetworkLog error: ", ex.what());
      done(std::nullopt);
    }
  });
}

void getNetworkLogContent(NativeGateway& gateway, const fs::path& dir, const FileWork& fileWork,
                          std::function<void(std::optional<std::string>)> done) {
  getNetworkLog(gateway, dir, fileWork, [fileWork, done](std::optional<fs::path> file) {
    if (!file) return done(std::nullopt);
    auto text = std::make_shared<std::optional<std::string>>();
    fileWork(
        [path = *file, text] {
          try {
            std::string t = readRange(path, 0, fs::file_size(path));
            // A log used in place has not been checked before this point, so malformed text in it
            // ends as none.
            if (!validUtf8(t)) throw std::runtime_error("the log is not valid UTF-8");
            *text = std::move(t);
          } catch (const std::exception& ex) {
            logError("[NativeGateway] getNetworkLogContent error: ", ex.what());
          }
        },
        [text, done] { done(std::move(*text)); });
  });
}

}  // namespace tavo::ui::diagnostics

#pragma once
// The network log as one uploadable file, and the feedback upload's body.
//
// The host answers "get.network.log" with the paths of its log files. One existing file of at
// most 5 MiB is used in place; otherwise the files are merged, each under a "===== name ====="
// header and contributing at most its last 5 MiB (cut at a line start), into
// "network_log_merged.log". That file and the compressed "log_<ms>.gz" live in a private
// folder of this process (mode 0700, under the system's temporary folder), are created
// exclusively without following links (mode 0600), and the merged file is removed once it has
// been compressed. Nothing here shows anything to the user; failures are logged and answer none.
//
// Body: a 4-byte big-endian length N, N bytes of one MessagePack map {desc, [email,] scene} in
// the shortest form, then the gzip bytes of the log (or nothing).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/methodcodec/codec.hpp"

namespace tavo::ui {
class NativeGateway;
}

namespace tavo::ui::diagnostics {

inline constexpr std::uint64_t kMaxLogBytes = 5'242'880;
inline constexpr const char* kMergedLogName = "network_log_merged.log";

struct FeedbackUpload {
  std::string desc;
  std::optional<std::string> email;
  std::string scene;
  std::vector<std::uint8_t> logBytes;
};

// Throws std::length_error("String is too long to be serialized with msgpack.") for a text
// beyond 4 GiB.
std::vector<std::uint8_t> feedbackUploadBody(const FeedbackUpload& upload);

// The files among the reply's text elements that exist now, in the reply's order.
std::vector<std::filesystem::path> existingLogFiles(const methodcodec::MethodValue& reply);
// A file within the limit whole (strict UTF-8: a malformed sequence throws); a larger one's
// last 5 MiB from the byte after its first line feed, malformed sequences replaced.
std::string readLogTail(const std::filesystem::path& file);
// Writes the merged text into dir/"network_log_merged.log" (replacing an earlier one) and
// returns it; throws on any failure (nothing partial is returned).
std::filesystem::path mergeNetworkLogs(const std::vector<std::filesystem::path>& files,
                                       const std::filesystem::path& dir);
// gzip (deflate level 9, 15-bit window, memory level 8, default strategy).
std::vector<std::uint8_t> gzipBytes(std::span<const std::uint8_t> data);
// dir/"log_<nowMs>.gz", or none (logged) when the file is missing or cannot be compressed.
std::optional<std::filesystem::path> compressLogFile(const std::filesystem::path& file,
                                                     const std::filesystem::path& dir, std::int64_t nowMs);
// The process's private folder for the two files (created on first use); none when it cannot be made.
std::optional<std::filesystem::path> privateLogDirectory();

// Runs `work` (file reads, merges, compression) away from the UI thread and then `then` back on
// it, so the event loop keeps running (the loading overlay moves) while the files are handled.
using FileWork = std::function<void(std::function<void()> work, std::function<void()> then)>;

// Through the host: the log file to upload or show, or none (each reason logged). The merge
// runs through fileWork.
void getNetworkLog(NativeGateway& gateway, const std::filesystem::path& dir, const FileWork& fileWork,
                   std::function<void(std::optional<std::filesystem::path>)> done);
// The log as text, or none; merged and read through fileWork.
void getNetworkLogContent(NativeGateway& gateway, const std::filesystem::path& dir, const FileWork& fileWork,
                          std::function<void(std::optional<std::string>)> done);

}  // namespace tavo::ui::diagnostics

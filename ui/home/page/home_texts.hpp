#pragma once
// Texts and looks of the home's connect controls and cards, computed from plain values so
// that the views only draw them: the connected-time counter, the rate format, the connect
// button's look, the connection tile's status line, the route line and the live traffic
// card's intake of samples.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home {

// "HH:MM:SS" of the time between start and now (milliseconds since the epoch). Hours are not
// wrapped at 24. No start, or a start after now, reads "00:00:00".
std::string formatElapsedTime(std::optional<std::int64_t> startMs, std::int64_t nowMs);

// A rate in MiB per second as a unit ("Mbps" or "Kbps") and a value text. Nothing, a
// non-finite or a negative rate reads ("Mbps", "--"). The unit is chosen after rounding, so
// that a figure that rounds up to 1 Mbps reads "1.00 Mbps", never "1000.0 Kbps".
struct RateText {
  std::string unit, value;
  bool operator==(const RateText&) const = default;
};
RateText formatRate(std::optional<double> mibPerSecond);
// The session amount in MiB with one decimal, "--" when absent or not finite.
std::string formatSessionAmount(std::optional<double> mib);

// The connect button of the desktop home, by the tunnel's state.
struct ConnectButtonLook {
  std::string labelKey;       // "connect", "vpn_connecting", "disconnect"
  std::uint32_t background;   // ARGB
  std::uint32_t labelColor;   // ARGB
  bool pulsing = false;       // connecting: the background sweeps between dim and full green
  bool showCounter = false;   // connected: the counter above the label
  bool showKeyHint = false;   // the connect shortcut's key cap beside the label
  double height = 50;
  bool operator==(const ConnectButtonLook&) const = default;
};
inline constexpr std::uint32_t kAccentGreen = 0xFF16BD8C;
inline constexpr std::uint32_t kDimGreen = 0xFF198A6C;  // #16BD8C at half opacity over #1C1C1E
// collapse 0 is the full button, 1 the compact pill; the key hint shows only inside the
// desktop home, while hovered, fully expanded and disconnected.
ConnectButtonLook connectButtonLook(ConnectStatus status, double collapse, bool inBar, bool hovered,
                                    bool insideDesktopHome);
// The connect shortcut's key cap: "⌘↵" on macOS, "Ctrl+↵" elsewhere.
std::string connectKeyHint(bool macOS);

// The status line under the power switch of the connection tile.
struct StatusLine {
  enum class Kind { counter, text } kind = Kind::text;
  std::string key;  // the text's key when kind is text
  bool green = false;
  bool operator==(const StatusLine&) const = default;
};
StatusLine connectionStatusLine(ConnectStatus status, bool busy, bool hasTapStarted);

// The route line of the home: what the tunnel carries and where it goes.
using Translate = std::function<std::string(const std::string& key)>;
struct RouteLine {
  std::string statusText;  // translated; "{region}" filled
  std::string detail;      // the route's label: the lane's choice, or "auto"
  std::string regionCode;  // lower case
  bool isAuto = false;
  bool operator==(const RouteLine&) const = default;
};
RouteLine routeLineOf(const VpnSnapshot& s, const Translate& tr);

// The live traffic card's intake of published states, one serial at a time.
struct TrafficIntake {
  std::optional<std::int64_t> lastSerial;
  std::vector<double> recentDown;  // the last three download rates, oldest first
  // Takes a state in; answers whether the chart slides to it (a fresh run or the next serial).
  // A state with the serial already seen changes nothing and answers false.
  bool take(std::int64_t serial, std::optional<double> down, bool reduceMotion);
  // The widest value text the rate block must keep room for.
  std::vector<std::string> reservedTexts() const;
};

}  // namespace tavo::ui::home

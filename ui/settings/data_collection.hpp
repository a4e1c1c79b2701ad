#pragma once
// The data-collection marker: the deep links "/data_c011ecti0n_0ff" and "/data_c011ecti0n_0n"
// leave their marker text here (empty until one arrives); the settings header then shows it as
// a button whose press flips the tunnel's data-collection switch and the marker with it. A link
// from outside only ever switches collection off; switching it on takes that press on screen.
#include <optional>
#include <string>

#include "ui/shell/providers.hpp"

namespace tavo::ui::settings {

inline constexpr const char* kDataCollectionOff = "data_c011ecti0n_0ff";
inline constexpr const char* kDataCollectionOn = "data_c011ecti0n_0n";

using DataCollectionMarker = Store<std::string>;
extern const Provider<DataCollectionMarker> dataCollectionMarkerProvider;

// Whether the marker shows as the button (one of the two link texts).
bool showsDataCollectionMarker(const std::string& marker);

// A press on the button showing `marker`: the marker it shows next and the switch value to send
// (on when leaving the "off" marker, off when leaving the "on" one); none for any other text.
struct DataCollectionToggle {
  std::string next;
  bool switchOn = false;
  bool operator==(const DataCollectionToggle&) const = default;
};
std::optional<DataCollectionToggle> toggleDataCollection(const std::string& marker);

}  // namespace tavo::ui::settings

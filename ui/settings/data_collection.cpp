/*
 * Provides the store that holds the marker, empty at first, and the pure functions that recognise
 * a marker and work out its flip; they never write the store, so applying the result is up to the
 * caller.
 */
#include "ui/settings/data_collection.hpp"

namespace tavo::ui::settings {

const Provider<DataCollectionMarker> dataCollectionMarkerProvider{
    "dataCollectionMarkerProvider",
    [](ProviderContainer&) { return std::make_shared<DataCollectionMarker>(std::string()); }};

bool showsDataCollectionMarker(const std::string& marker) {
  return marker == kDataCollectionOff || marker == kDataCollectionOn;
}

std::optional<DataCollectionToggle> toggleDataCollection(const std::string& marker) {
  if (marker == kDataCollectionOff) return DataCollectionToggle{kDataCollectionOn, true};
  if (marker == kDataCollectionOn) return DataCollectionToggle{kDataCollectionOff, false};
  return std::nullopt;
}

}  // namespace tavo::ui::settings

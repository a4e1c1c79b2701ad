#pragma once
// The service's application catalogue: the reply of "getAppCatalog" read into its items, and
// the fetch the catalogue store loads through.
#include <functional>
#include <stdexcept>
#include <vector>

#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::skeins {

using kit::AppCatalogItem;

inline constexpr const char* kAppCatalogPath = "/api/proxy/app/catalog";

struct AppCatalogResponse {
  ApiResponse head;
  std::vector<AppCatalogItem> apps;  // in the service's order
};

// A reply whose shape is not the catalogue's: the whole reply is refused, never one item.
struct CatalogShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One item of "apps"; absent and null keys take their empty values. Throws CatalogShapeError.
AppCatalogItem parseCatalogItem(const OrderedJson& item);
// The flat reply map (envelope keys with the data's keys beside them). Throws CatalogShapeError.
AppCatalogResponse parseAppCatalogResponse(const OrderedJson& replyMap);

// GET "/api/proxy/app/catalog" as "getAppCatalog". The items of a reply with code 0; none for
// any other code, and none with the line "[AppCatalog] load failed" for a transport failure or
// a reply that cannot be read.
void fetchAppCatalog(HttpClient& client, std::function<void(kit::AppCatalogStore::Items)> done);

}  // namespace tavo::ui::skeins

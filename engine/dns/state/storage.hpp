// One DNS state file of the engine: the engine's private file store (0600,
// temporary sibling, fsync, rename; no links followed; failures logged).
#pragma once

#include "engine/infra/base/file_store.hpp"

namespace corvel::dns {

using StorageHandle = corvel::infra::FileStore;

}  // namespace corvel::dns

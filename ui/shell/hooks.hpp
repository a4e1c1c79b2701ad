#pragma once
// The hooks a dependency struct holds: App's start-up sets every one, and its test drive lists
// the ones left unset (none).
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tavo::ui {

inline std::vector<std::string> unsetHookNames(std::initializer_list<std::pair<const char*, bool>> hooks) {
  std::vector<std::string> out;
  for (const auto& [name, set] : hooks)
    if (!set) out.emplace_back(name);
  return out;
}

}  // namespace tavo::ui

// One entry of unsetHookNames: the member's name and whether it is set.
#define TAVO_HOOK(deps, member) std::pair<const char*, bool>(#member, static_cast<bool>((deps).member))

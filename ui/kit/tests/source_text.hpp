#pragma once
// Reads a file of the source tree whole, for the checks that look through the UI's sources.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavo::ui::kit::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavo::ui::kit::testing

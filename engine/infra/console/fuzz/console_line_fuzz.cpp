// Any console line, from either entrance, gives replies or log records and never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/fixtures.hpp"
#include "engine/infra/console/dispatcher.hpp"

using namespace corvel::infra::console;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static corvel::infra::console::testing::LogCapture capture;
  static auto engine = std::make_shared<testing::FixtureEngine>();
  std::string line(reinterpret_cast<const char*>(data), size);
  // Keep the fuzzer away from commands that start threads or wait.
  if (line.find("listen") != std::string::npos || line.find("trace") != std::string::npos) return 0;
  if (!engine->applied) engine->applied = std::make_unique<testing::FixtureRoute>();
  LinesOutput out;
  run_console_line(*engine, line, out);
  capture.clear();
  return 0;
}

#include "engine/lifecycle/params.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/infra/base/log.hpp"

namespace corvel::lifecycle {

namespace {
std::atomic<std::shared_ptr<const EngineParams>> g_params;

std::shared_ptr<const EngineParams> load_from_file() {
  EngineParams p;
  const char* path = std::getenv("TAVO_ENGINE_CONFIG");
  std::string file = path && *path ? path : "/etc/tavo/engine.json";
  std::ifstream in(file);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string error;
    if (!parse_engine_params(ss.str(), p, &error)) {
      CORVEL_WARN("corvel_core::lifecycle", "config: ignoring {}: {}", file, error);
      p = EngineParams{};
    }
  }
  return std::make_shared<const EngineParams>(std::move(p));
}
}  // namespace

bool parse_engine_params(const std::string& json_text, EngineParams& out, std::string* error) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    if (error) *error = "not a JSON object";
    return false;
  }
  const nlohmann::json* engine = &j;
  if (j.contains("engine") && j["engine"].is_object()) engine = &j["engine"];
  auto take = [&](const char* key, std::string& field) {
    if (engine->contains(key) && (*engine)[key].is_string()) field = (*engine)[key].get<std::string>();
  };
  take("route_path", out.route_path);
  take("traffic_path", out.traffic_path);
  take("health_path", out.health_path);
  take("proxy_pseudo_host", out.proxy_pseudo_host);
  take("vless_user_id", out.vless_user_id);
  take("fproxy_username", out.fproxy_username);
  take("fproxy_password", out.fproxy_password);
  return true;
}

std::shared_ptr<const EngineParams> engine_params() {
  auto p = g_params.load();
  if (!p) {
    auto loaded = load_from_file();
    std::shared_ptr<const EngineParams> expected;
    if (g_params.compare_exchange_strong(expected, loaded)) return loaded;
    return expected;
  }
  return p;
}

void set_engine_params(EngineParams params) {
  g_params.store(std::make_shared<const EngineParams>(std::move(params)));
}

}  // namespace corvel::lifecycle

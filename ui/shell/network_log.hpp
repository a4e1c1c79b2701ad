#pragma once
// Lines of the service client in the network log: which requests are logged, the request,
// response, 401 and failure lines, and the redaction of logged values by their key.
#include <cstdint>
#include <optional>
#include <string>

#include "ui/shell/api_client.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui {

bool isQuietOperation(const std::string& name);  // "analyseEvent", "reportApiSpeedTest"
bool isStaticAsset(const ApiRequest& request);
LogPolicy logPolicyFor(const ApiRequest& request, bool print, bool persist);

// Text form of a value in a log line: {k: v, ...}, [a, b], texts unquoted, null, true/false.
std::string mapTextForm(const OrderedJson& value);

bool isSensitiveLogKey(const std::string& normalisedKey);
bool isHostLikeLogKey(const std::string& normalisedKey);
std::string normaliseLogKey(const std::string& key);  // lower case, a-z and 0-9 only
OrderedJson redactSensitiveValue(const OrderedJson& value, const std::string& normalisedKey);
OrderedJson redactLogValue(const OrderedJson& value, const std::string& key);
std::string redactLogTextIfNonEmpty(const std::string& text);

void logToNetworkIf(const std::string& text, bool persist);
void warnAndPersist(const std::string& text, const LogPolicy& policy);
void logWarnRedacted(const std::string& message);
void logErrorRedacted(const std::string& message);
void logInfoRedacted(const std::string& message);

OrderedJson responseLogMap(const ApiResponse& response, bool shorten);
void logHttpRequest(std::int64_t id, const ApiRequest& request, const LogPolicy& policy);
void logHttpResponse(const ApiResponse& response, const LogPolicy& policy, const std::string& timings);
void logUnauthorized(const ApiResponse& response, const LogPolicy& policy);

}  // namespace tavo::ui

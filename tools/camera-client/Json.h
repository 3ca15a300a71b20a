// A small JSON object writer for the client's reports.
#pragma once

#include <string>
#include <vector>

namespace camclient {

std::string JsonString(const std::string& text);

// Builds {"key": value, ...} in insertion order; values are already JSON text.
class JsonObject {
public:
    JsonObject& Raw(const std::string& key, const std::string& json);
    JsonObject& Text(const std::string& key, const std::string& text);
    JsonObject& Number(const std::string& key, double value);
    JsonObject& Integer(const std::string& key, long long value);
    JsonObject& Bool(const std::string& key, bool value);
    std::string Str() const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

std::string JsonArray(const std::vector<std::string>& items);

}  // namespace camclient

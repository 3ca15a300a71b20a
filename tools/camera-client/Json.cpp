/*
 * Writes JSON by string building: JsonString quotes and escapes text, JsonObject collects
 * already-encoded values in insertion order and joins them, and JsonArray joins already-encoded
 * items. Raw values are inserted exactly as given, with no checking that they are valid JSON.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>

namespace camclient {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
    fields_.emplace_back(key, json);
    return *this;
}

JsonObject& JsonObject::Text(const std::string& key, const std::string& text) {
    return Raw(key, JsonString(text));
}

JsonObject& JsonObject::Number(const std::string& key, double value) {
    // NaN and infinities have no JSON form, so they are written as null; finite values keep three
    // decimals.
    if (!std::isfinite(value)) return Raw(key, "null");
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return Raw(key, text);
}

JsonObject& JsonObject::Integer(const std::string& key, long long value) {
    return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::Bool(const std::string& key, bool value) {
    return Raw(key, value ? "true" : "false");
}

std::string JsonObject::Str() const {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) out += ", ";
        out += JsonString(fields_[i].first) + ": " + fields_[i].second;
    }
    return out + "}";
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i > 0 ? ", " : "") + items[i];
    return out + "]";
}

}  // namespace camclient

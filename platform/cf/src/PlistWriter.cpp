/*
 * Serialises a CF value tree as an XML property list. Writer appends one line per element to out_,
 * indented with one tab per depth level. Value dispatches on the dynamic type through As<> and
 * returns false for a value that is not a property-list type or nests too deeply. That false
 * passes up through every container, so WritePlistXml returns nullopt instead of partial text.
 * Dictionary entries are written sorted by key, so the same tree always gives the same bytes.
 */
#include "PlistWriter.h"

#include "Array.h"
#include "Base64.h"
#include "Data.h"
#include "Dictionary.h"
#include "Number.h"
#include "PlistLimits.h"
#include "String.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tovra::cf {
namespace {

// Quotes and apostrophes are left as they are, since they need no escaping in element text.
std::string Escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string RealText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

class Writer {
public:
    bool Value(CFTypeRef value, int depth);
    std::string Take() { return std::move(out_); }

private:
    void Line(int depth, const std::string& text) {
        out_.append(static_cast<size_t>(depth), '\t').append(text).append("\n");
    }
    bool ArrayValue(const Array& array, int depth);
    bool DictionaryValue(const Dictionary& dict, int depth);
    void DataValue(const Data& data, int depth);

    std::string out_;
};

bool Writer::Value(CFTypeRef value, int depth) {
    // The depth rule is the reader's, so a tree that is written here is not rejected as too deep
    // when read back.
    if (depth > kMaxPlistDepth) return false;
    if (auto* string = As<String>(value)) {
        Line(depth, "<string>" + Escaped(string->Text()) + "</string>");
    } else if (auto* number = As<Number>(value)) {
        Line(depth, number->IsFloat()
                        ? "<real>" + RealText(number->Real()) + "</real>"
                        : "<integer>" + std::to_string(number->Integer()) + "</integer>");
    } else if (auto* boolean = As<BooleanValue>(value)) {
        Line(depth, boolean->Value() ? "<true/>" : "<false/>");
    } else if (auto* data = As<Data>(value)) {
        DataValue(*data, depth);
    } else if (auto* array = As<Array>(value)) {
        return ArrayValue(*array, depth);
    } else if (auto* dict = As<Dictionary>(value)) {
        return DictionaryValue(*dict, depth);
    } else {
        return false;
    }
    return true;
}

bool Writer::ArrayValue(const Array& array, int depth) {
    // An empty array is written as <array/>, which the reader accepts.
    if (array.Values().empty()) {
        Line(depth, "<array/>");
        return true;
    }
    Line(depth, "<array>");
    for (auto* element : array.Values())
        if (!Value(element, depth + 1)) return false;
    Line(depth, "</array>");
    return true;
}

bool Writer::DictionaryValue(const Dictionary& dict, int depth) {
    if (dict.Count() == 0) {
        Line(depth, "<dict/>");
        return true;
    }
    std::vector<std::pair<const String*, CFTypeRef>> entries;
    bool keys_are_strings = true;
    // Collects every entry first; a single non-string key fails the whole write.
    dict.ForEach([&](const void* key, const void* value) {
        auto* string = As<String>(key);
        keys_are_strings = keys_are_strings && string != nullptr;
        entries.emplace_back(string, value);
    });
    if (!keys_are_strings) return false;
    // Sorting by key text gives a deterministic order regardless of the dictionary's internal
    // layout.
    std::sort(entries.begin(), entries.end(),
              [](auto& a, auto& b) { return a.first->Text() < b.first->Text(); });
    Line(depth, "<dict>");
    for (auto& [key, value] : entries) {
        Line(depth + 1, "<key>" + Escaped(key->Text()) + "</key>");
        if (!Value(value, depth + 1)) return false;
    }
    Line(depth, "</dict>");
    return true;
}

void Writer::DataValue(const Data& data, int depth) {
    Line(depth, "<data>");
    auto text = Base64Encode(data.Bytes());
    // Base64 text is split into 68-character lines at the same indentation as the surrounding
    // tags.
    for (size_t i = 0; i < text.size(); i += 68)
        Line(depth, text.substr(i, 68));
    Line(depth, "</data>");
}

}  // namespace

std::optional<std::string> WritePlistXml(CFTypeRef plist) {
    Writer writer;
    if (!writer.Value(plist, 0)) return std::nullopt;
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n") +
           writer.Take() + "</plist>\n";
}

}  // namespace tovra::cf

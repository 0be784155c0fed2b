#pragma once
// JSON writing and reading in the program's conventions.
//
// Writing: records are built as nlohmann::ordered_json objects in declared field
// order; maps are written with keys sorted by bytes (build them from std::map).
// The characters <, > and & inside strings are written as \u003c, \u003e and
// \u0026; invalid UTF-8 is written as U+FFFD.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pvx {

using OrderedJson = nlohmann::ordered_json;

// The archive form: two blanks per level, no final line feed.
std::string toJsonIndented(const OrderedJson& value);

// The reply form: one line followed by a line feed.
std::string toJsonLine(const OrderedJson& value);

// Parses one JSON value from the start of the text; anything after the first
// complete value is not read. Fails with the parser's message.
Result<nlohmann::json> parseJsonPrefix(std::string_view text);

// Looks up an object member by name: an exact match first, else the first
// member whose name equals it ignoring case. nullptr when absent or when the
// value is not an object.
const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view name);

// Reads a string member into out; a missing or null member leaves out unchanged.
// Fails when the member has another type.
Status readJsonString(const nlohmann::json& object, std::string_view name, std::string& out);
Status readJsonUint32(const nlohmann::json& object, std::string_view name, uint32_t& out);
Status readJsonInt64(const nlohmann::json& object, std::string_view name, long long& out);

}  // namespace pvx

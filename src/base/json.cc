/*
 * Turns ordered JSON values into text and reads members of parsed JSON into typed variables. Both
 * writers go through dump, which serialises first and then escapes the finished text. The typed
 * readers find a member with jsonMember, check its type and assign the output only on success, so
 * a default set by the caller survives an absent, null or mistyped member.
 */
#include "base/json.h"

#include <limits>

#include "base/text.h"

namespace pvx {
namespace {

std::string escapeHtmlChars(std::string dumped) {
  // <, > and & can only occur inside strings in JSON text, so replacing them
  // everywhere is exact.
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string dump(const OrderedJson& value, int indent) {
  // The replace handler matters: with the library's default, invalid UTF-8 would throw out of this
  // function.
  return escapeHtmlChars(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string typeError(std::string_view name, const char* want, const nlohmann::json& got) {
  return "member " + std::string(name) + " should be " + want + ", not " + std::string(got.type_name());
}

}  // namespace

std::string toJsonIndented(const OrderedJson& value) { return dump(value, 2); }

std::string toJsonLine(const OrderedJson& value) { return dump(value, -1) + "\n"; }

Result<nlohmann::json> parseJsonPrefix(std::string_view text) {
  try {
    nlohmann::json result;
    // The true makes the builder throw on a parse error, so a text cut off after {"a": ends in the
    // catch below.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(result, true);
    // Not strict: whatever follows the first complete value is not read.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, false);
    return result;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(name));
  if (exact != object.end()) return &*exact;
  // Keys are stored sorted by bytes, so a search for "apps" among "Apps" and "APPS" yields "APPS".
  // The pointer returned leads into object and must not outlive it.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), name)) return &*it;
  return nullptr;
}

Status readJsonString(const nlohmann::json& object, std::string_view name, std::string& out) {
  const nlohmann::json* v = jsonMember(object, name);
  if (!v || v->is_null()) return ok();
  if (!v->is_string()) return fail(typeError(name, "a text", *v));
  out = v->get<std::string>();
  return ok();
}

Status readJsonUint32(const nlohmann::json& object, std::string_view name, uint32_t& out) {
  const nlohmann::json* v = jsonMember(object, name);
  if (!v || v->is_null()) return ok();
  // The parser stores 2 as unsigned, but -1 as signed and 2.0 as floating point, so those two are
  // refused. The range check must come before the narrowing, which would turn 4294967296 into 0.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    return fail(typeError(name, "a whole number from 0 to 4294967295", *v));
  out = static_cast<uint32_t>(v->get<uint64_t>());
  return ok();
}

Status readJsonInt64(const nlohmann::json& object, std::string_view name, long long& out) {
  const nlohmann::json* v = jsonMember(object, name);
  if (!v || v->is_null()) return ok();
  if (!v->is_number_integer()) return fail(typeError(name, "a whole number", *v));
  out = v->get<long long>();
  return ok();
}

}  // namespace pvx

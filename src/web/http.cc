/*
 * Turns URL-encoded text into ordered name and value pairs, answers header and form lookups on a
 * request, and writes the common kinds of reply. urlUnescape is the base: parseUrlEncoded runs it
 * on each key and value, and the request's form methods run parseUrlEncoded on the body, the raw
 * query or both. Decoding errors travel beside the parsed pairs instead of replacing them. The
 * reply helpers set headers first, then the status, then the body, because RecordingResponseWriter
 * ignores header changes once it has a status.
 */
#include "web/http.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace pvx {
namespace {

// -1 marks a character that is no hex digit, so test the result before shifting it into a byte.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> urlUnescape(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" at the end, i + 2 equals the size and the
      // test stops before reading past it.
      if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0) {
        size_t end = std::min(text.size(), i + 3);
        return fail("invalid URL escape " + quote(text.substr(i, end - i)));
      }
      // "%5C" gives 5 << 4 | 12 = 92, a backslash. Skipping two more characters afterwards keeps
      // the digits from being copied as text.
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) << 4 | hexDigit(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string urlQueryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // As unsigned char, a byte above 127 stays positive, which std::isalnum needs and which keeps c
  // >> 4 a valid index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::pair<FormValues, Status> parseUrlEncoded(std::string_view text) {
  FormValues values;
  Status first = ok();
  size_t start = 0;
  // For "a=1&" start reaches 4, the text's size, and the empty last piece leaves through the
  // break. Without a trailing "&", start becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (pair.find(';') != std::string_view::npos) {
      // A Status tests true while nothing has failed, so a later failure cannot replace the first.
      if (first) first = fail("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    // Without "=" the key is the whole piece and the value is empty, so "a" and "a=" give the same
    // pair. "a=b=c" splits at the first "=" only.
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = urlUnescape(rawKey, true);
    auto value = urlUnescape(rawValue, true);
    if (!key || !value) {
      if (first) first = fail(key ? value.error() : key.error());
      continue;
    }
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return {std::move(values), first};
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (toLowerAscii(k) == toLowerAscii(name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  auto [values, status] = parseUrlEncoded(rawQuery);
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return std::nullopt;
}

std::pair<FormValues, Status> Request::parseBodyForm() const {
  if (method != "POST" && method != "PUT" && method != "PATCH") return {FormValues{}, ok()};
  std::string type = toLowerAscii(header("Content-Type").value_or(""));
  // Drops parameters such as "; charset=UTF-8". Without a ";" find returns npos and substr keeps
  // the whole text.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type != "application/x-www-form-urlencoded") return {FormValues{}, ok()};
  return parseUrlEncoded(body);
}

std::pair<FormValues, Status> Request::parseForm() const {
  auto [form, status] = parseBodyForm();
  auto [queryValues, queryStatus] = parseUrlEncoded(rawQuery);
  // The body's failure takes precedence; the query's is reported only when the body parsed
  // cleanly.
  if (status && !queryStatus) status = queryStatus;
  form.insert(form.end(), queryValues.begin(), queryValues.end());
  return {std::move(form), status};
}

std::vector<std::string> formValues(const FormValues& form, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : form)
    if (k == name) out.push_back(v);
  return out;
}

void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void writeJsonReply(ResponseWriter& w, std::string_view body) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

void writeRedirect(ResponseWriter& w, const std::string& location, int status) {
  w.setHeader("Location", location);
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  w.write("<a href=\"" + location + "\">Found</a>.\n\n");
}

void RecordingResponseWriter::setHeader(const std::string& name, const std::string& value) {
  if (status) return;
  // Removes each header of that name before appending the new one. erase already returns the next
  // position, so the iterator steps only past headers that stay.
  for (auto it = headers.begin(); it != headers.end();)
    it = toLowerAscii(it->first) == toLowerAscii(name) ? headers.erase(it) : it + 1;
  headers.emplace_back(name, value);
}

void RecordingResponseWriter::addHeader(const std::string& name, const std::string& value) {
  if (!status) headers.emplace_back(name, value);
}

void RecordingResponseWriter::writeHeader(int s) {
  if (!status) status = s;
}

bool RecordingResponseWriter::write(std::string_view data) {
  // Settles status 200 if none was given, even when the write then fails, so headers are fixed
  // from here on.
  writeHeader(200);
  if (failWrites || completed) return false;
  // All or nothing: with a limit of 10 and 8 bytes held, 2 more fit, while 3 leave the body
  // unchanged and make later writes fail too.
  if (body.size() + data.size() > failAfterBytes) {
    failWrites = true;
    return false;
  }
  body.append(data);
  return true;
}

bool RecordingResponseWriter::flush() {
  writeHeader(200);
  ++flushes;
  return !failWrites;
}

void RecordingResponseWriter::abort() { aborted = true; }

bool RecordingResponseWriter::complete() {
  writeHeader(200);
  if (failWrites || aborted) return false;
  completed = true;
  return true;
}

std::string RecordingResponseWriter::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (toLowerAscii(k) == toLowerAscii(name)) return v;
  return "";
}

std::vector<std::string> RecordingResponseWriter::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (toLowerAscii(k) == toLowerAscii(name)) out.push_back(v);
  return out;
}

}  // namespace pvx

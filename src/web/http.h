#pragma once
// The HTTP request and response as handlers see them, independent of the server
// library. Every handler takes a ResponseWriter and a Request and writes the
// whole response itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pvx {

using FormValues = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the decoded path
  std::string rawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ignoring case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, if present.
  std::optional<std::string> queryValue(std::string_view name) const;
  // The form: URL-encoded body values (POST, PUT, PATCH with that content type)
  // first, then the query's values, each in order. Pairs that fail to decode are
  // left out and the first such failure is returned beside what was parsed.
  std::pair<FormValues, Status> parseForm() const;
  // The URL-encoded body's values alone, for fields that must never travel in
  // an address (a passphrase): empty unless parseForm would read the body.
  std::pair<FormValues, Status> parseBodyForm() const;
};

// Every value of a form field, in order.
std::vector<std::string> formValues(const FormValues& form, std::string_view name);

// Parses "a=1&b=2" with "+" as a blank and %XX escapes.
std::pair<FormValues, Status> parseUrlEncoded(std::string_view text);
// Decodes %XX escapes (and "+" as a blank when plusAsSpace).
Result<std::string> urlUnescape(std::string_view text, bool plusAsSpace);
// Encodes a text for a query value.
std::string urlQueryEscape(std::string_view text);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header changes count only before the status is written.
  virtual void setHeader(const std::string& name, const std::string& value) = 0;
  virtual void addHeader(const std::string& name, const std::string& value) = 0;
  // Sets the status; only the first call counts. Writing without it means 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. Returns false once the client has gone away.
  virtual bool write(std::string_view data) = 0;
  // Sends what is buffered now. After the first flush the response is streamed
  // (chunked), so a body of any size needs no memory beyond one chunk.
  virtual bool flush() = 0;
  // Gives up on the response: nothing more is sent, and a response already
  // being streamed is cut off without its end, so the client sees the transfer
  // fail instead of a complete-looking but truncated body.
  virtual void abort() = 0;
  // Sends the end of the response now (a streamed body's last chunk), so the
  // client holds all of it before the handler goes on; later writes fail.
  // False when the client has gone away.
  virtual bool complete() = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A plain-text error reply: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", the message and a line feed.
void writePlainError(ResponseWriter& w, int status, std::string_view message);

// A JSON reply: "Content-Type: application/json", status 200 and the body
// (already ending in a line feed).
void writeJsonReply(ResponseWriter& w, std::string_view body);

// A redirect to the location with the status (302 for "Found").
void writeRedirect(ResponseWriter& w, const std::string& location, int status);

// Records a response in memory, for tests.
class RecordingResponseWriter : public ResponseWriter {
 public:
  void setHeader(const std::string& name, const std::string& value) override;
  void addHeader(const std::string& name, const std::string& value) override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  void abort() override;
  bool complete() override;

  // The first header of that name (ignoring case), or "".
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;

  int status = 0;  // 0 until written; 200 after a write without a status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int flushes = 0;
  bool failWrites = false;           // simulates a client that went away
  size_t failAfterBytes = SIZE_MAX;  // ... once the body would grow past this
  bool aborted = false;
  bool completed = false;
};

}  // namespace pvx

/*
 * Checks form parsing, query lookup and the plain error reply on requests filled by hand and a
 * response kept in memory.
 */
#include "web/http.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

TEST(Form, BodyValuesComeBeforeQueryValuesRepeatsKept) {
  Request r;
  r.method = "POST";
  // The lower-case name and the charset parameter test that the lookup ignores case and that the
  // type is cut at ";".
  r.headers = {{"content-type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  r.body = "file=C%3A%5Ca+b&app=X&file=%27%26%22";
  r.rawQuery = "file=q1&app=Y";
  auto [form, status] = r.parseForm();
  ASSERT_TRUE(status);
  // The %26 stays inside its value, because the text is split at "&" before anything is decoded.
  EXPECT_EQ(formValues(form, "file"), (std::vector<std::string>{"C:\\a b", "'&\"", "q1"}));
  EXPECT_EQ(formValues(form, "app"), (std::vector<std::string>{"X", "Y"}));
  EXPECT_TRUE(formValues(form, "svc").empty());
}

TEST(Form, BodyIgnoredForGetAndOtherContentTypes) {
  Request r;
  r.method = "GET";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = "app=X";
  EXPECT_TRUE(r.parseForm().first.empty());
  r.method = "POST";
  r.headers = {{"Content-Type", "text/plain"}};
  EXPECT_TRUE(r.parseForm().first.empty());
}

TEST(Form, BadEscapesAreReportedAndSkipped) {
  auto [values, status] = parseUrlEncoded("a=1&b=%zz&c=3&d=%4");
  EXPECT_FALSE(status);
  // "%zz" has no hex digits and "%4" ends too early, so only a and c remain.
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].first, "c");
}

TEST(Query, FirstValueCounts) {
  Request r;
  r.rawQuery = "path=C%3A%5C&path=D%3A%5C&empty=";
  EXPECT_EQ(r.queryValue("path"), "C:\\");
  // A parameter that is present but empty gives "", not the nullopt of a missing one.
  EXPECT_EQ(r.queryValue("empty"), "");
  EXPECT_FALSE(r.queryValue("missing").has_value());
}

TEST(Replies, PlainErrorHasTheFixedHeaders) {
  RecordingResponseWriter w;
  writePlainError(w, 400, "Missing ?path=...");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "Missing ?path=...\n");
}

}  // namespace
}  // namespace pvx

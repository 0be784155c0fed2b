/*
 * Checks the exact text the JSON writers produce, and how parsing and the typed readers treat
 * trailing text, letter case and wrong or missing members.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

namespace pvx {
namespace {

TEST(JsonWrite, IndentedFormKeepsOrderAndEscapes) {
  OrderedJson obj;
  obj["zeta"] = "a<b>&c";
  obj["alpha"] = OrderedJson::object();
  // std::map sorts by byte value, so "B" (0x42) is written before "a" (0x61), while obj itself
  // keeps zeta before alpha.
  std::map<std::string, int> sorted{{"b", 2}, {"B", 1}, {"a", 3}};
  obj["map"] = sorted;
  EXPECT_EQ(toJsonIndented(obj),
            "{\n  \"zeta\": \"a\\u003cb\\u003e\\u0026c\",\n  \"alpha\": {},\n  \"map\": {\n    \"B\": 1,\n"
            "    \"a\": 3,\n    \"b\": 2\n  }\n}");
}

TEST(JsonWrite, LineFormAndInvalidUtf8) {
  OrderedJson obj;
  obj["totalSteps"] = 3;
  // The byte 0xFF cannot occur in UTF-8, so the reply holds EF BF BD, the encoding of U+FFFD, in
  // its place.
  obj["currentStage"] = std::string("x\xff", 2);
  obj["done"] = false;
  EXPECT_EQ(toJsonLine(obj), "{\"totalSteps\":3,\"currentStage\":\"x\xef\xbf\xbd\",\"done\":false}\n");
}

TEST(JsonRead, MembersMatchIgnoringCaseExactPreferred) {
  auto v = parseJsonPrefix(R"({"APPS": {"a": "1"}, "apps": {"b": "2"}, "EnvVars": {}} trailing garbage)");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  ASSERT_NE(jsonMember(*v, "apps"), nullptr);
  EXPECT_TRUE(jsonMember(*v, "apps")->contains("b"));
  EXPECT_NE(jsonMember(*v, "envVars"), nullptr);
  EXPECT_EQ(jsonMember(*v, "files"), nullptr);
  EXPECT_FALSE(parseJsonPrefix("{\"a\": ").has_value());
  EXPECT_TRUE(parseJsonPrefix("null")->is_null());
}

TEST(JsonRead, TypedMembers) {
  auto v = *parseJsonPrefix(R"({"startType": 2, "displayName": "X", "bad": "3"})");
  uint32_t n = 0;
  std::string s;
  EXPECT_TRUE(readJsonUint32(v, "StartType", n));
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(readJsonString(v, "displayname", s));
  EXPECT_EQ(s, "X");
  EXPECT_FALSE(readJsonUint32(v, "bad", n));
  // A missing member counts as success and must leave the "X" read earlier in s.
  EXPECT_TRUE(readJsonString(v, "missing", s));
  EXPECT_EQ(s, "X");
}

}  // namespace
}  // namespace pvx

#include "web/pages.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

TEST(Pages, EmbeddedSetParsesAndEscapesValues) {
  auto pages = PageSet::parse(templateFiles());
  ASSERT_TRUE(pages.has_value()) << pages.error().message;
  PageData data;
  data.set("Done", false);
  data.set("CurrentStage", "<b>\"x\" & 'y'</b>");
  data.set("CurrentStep", "0");
  data.set("TotalSteps", "3");
  auto html = pages->render("index.html", data);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("&lt;b&gt;&quot;x&quot; &amp; &apos;y&apos;&lt;/b&gt;"), std::string::npos);
  EXPECT_FALSE(pages->render("nope.html", data).has_value());
}

TEST(Pages, ParseFailureNamesTheFile) {
  std::vector<EmbeddedFile> files{{"templates/bad.html", "{{#open}} never closed"}};
  auto pages = PageSet::parse(files);
  ASSERT_FALSE(pages.has_value());
  EXPECT_NE(pages.error().message.find("bad.html"), std::string::npos);
}

}  // namespace
}  // namespace pvx

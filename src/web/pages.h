#pragma once
// The page set: the embedded templates/*.html files, parsed once at start and
// rendered by base file name with one data record. Every inserted value is
// escaped for HTML text and quoted attributes; pages whose names begin with "_"
// are partials, included as {{> _name}} (file "_name.html").

#include <map>
#include <string>

#include <kainjow/mustache.hpp>

#include "base/embedded.h"
#include "base/error.h"

namespace pvx {

using PageData = kainjow::mustache::data;

class PageSet {
 public:
  // Parses every file; fails with the first file's name and parse error.
  static Result<PageSet> parse(const std::vector<EmbeddedFile>& files);

  // Renders the page ("index.html") with the data.
  Result<std::string> render(const std::string& name, const PageData& data) const;

 private:
  std::map<std::string, std::string> pages_;  // base file name to its text
};

// A list of texts as page data.
PageData textList(const std::vector<std::string>& items);

}  // namespace pvx

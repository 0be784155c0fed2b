#pragma once
// The page set: the embedded templates/*.html files, checked once at start,
// parsed again at each rendering (the pages are small) and rendered by base
// file name with one data record. Every inserted value is
// escaped for HTML text and quoted attributes; pages whose names begin with "_"
// are partials, included as {{> _name}} (file "_name.html").

#include <kainjow/mustache.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"

namespace pvx {

using PageData = kainjow::mustache::data;

// What the shared page frame shows on every page, whatever the page's own
// record holds. Known at start.
struct FrameData {
  // The process runs without administrator rights: the frame shows a banner
  // saying that restoring needs them.
  bool NotElevated = false;
};

class PageSet {
 public:
  // Parses every file; fails with the first file's name and parse error.
  static Result<PageSet> parse(const std::vector<EmbeddedFile>& files);

  // Renders the page ("index.html") with the data and the frame's.
  Result<std::string> render(const std::string& name, const PageData& data) const;

  void setFrame(const FrameData& frame) { frame_ = frame; }

 private:
  std::map<std::string, std::string> pages_;  // base file name to its text
  FrameData frame_;
};

// A list of texts as page data.
PageData textList(const std::vector<std::string>& items);

// One check box of a list: the value it posts and the text beside it.
struct CheckItem {
  std::string Value;
  std::string Text;
};

// One pill tab holding a list of check boxes, as the partials _tab_buttons and
// _tab_panes render it: Id names the pane, Field is the form field of its boxes.
struct CheckTab {
  std::string Id;
  std::string Label;
  std::string Icon;  // a Bootstrap Icons name without the "bi-" prefix
  std::string Heading;
  std::string Field;
  std::vector<CheckItem> Items;
};

// The tabs as page data, in order; the first one is the active tab.
PageData tabList(const std::vector<CheckTab>& tabs);

}  // namespace pvx

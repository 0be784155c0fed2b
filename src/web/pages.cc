/*
 * Keeps the text of valid templates by base file name and renders one of them with a data record.
 * Parsing stops at the first invalid template and gives no set at all. The list helpers build the
 * nested records that the pages loop over.
 */
#include "web/pages.h"

namespace pvx {

using kainjow::mustache::mustache;
using kainjow::mustache::partial;

Result<PageSet> PageSet::parse(const std::vector<EmbeddedFile>& files) {
  PageSet set;
  for (const auto& f : files) {
    std::string name(f.name);
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    // The length test comes first so that size() - 5 cannot wrap around; render relies on the same
    // ending when it strips five characters.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".html") continue;
    mustache tmpl{std::string(f.data)};
    if (!tmpl.is_valid()) return fail("template: " + name + ": " + tmpl.error_message());
    set.pages_[name] = std::string(f.data);
  }
  return set;
}

Result<std::string> PageSet::render(const std::string& name, const PageData& data) const {
  auto it = pages_.find(name);
  if (it == pages_.end()) return fail("no page named \"" + name + "\" is built into the program");
  // Partials are looked up through the data, so wrap the caller's record.
  PageData root = data;
  for (const auto& [pageName, text] : pages_) {
    if (pageName.empty() || pageName[0] != '_') continue;
    // The partial keeps a pointer into pages_, which outlives root and this call. "_nav.html"
    // would be registered as "_nav".
    const std::string* body = &text;
    root.set(pageName.substr(0, pageName.size() - 5), partial([body] { return *body; }));
  }
  // Set last, so the frame's value replaces one of that name in the caller's record.
  root.set("NotElevated", frame_.NotElevated);
  mustache tmpl{it->second};
  std::string out = tmpl.render(root);
  // Checked after rendering, so that errors met while rendering are reported too.
  if (!tmpl.is_valid()) return fail("template: " + name + ": " + tmpl.error_message());
  return out;
}

PageData textList(const std::vector<std::string>& items) {
  PageData list{PageData::type::list};
  for (const auto& i : items) list.push_back(PageData{i});
  return list;
}

PageData tabList(const std::vector<CheckTab>& tabs) {
  PageData list{PageData::type::list};
  for (size_t i = 0; i < tabs.size(); ++i) {
    const CheckTab& tab = tabs[i];
    PageData items{PageData::type::list};
    for (const auto& item : tab.Items) {
      PageData entry;
      entry.set("Value", item.Value);
      entry.set("Text", item.Text);
      items.push_back(entry);
    }
    PageData t;
    t.set("Id", tab.Id);
    t.set("Label", tab.Label);
    t.set("Icon", tab.Icon);
    t.set("Heading", tab.Heading);
    t.set("Field", tab.Field);
    // Set on every tab: a missing name would be looked up in the enclosing record.
    t.set("Active", i == 0);
    t.set("Items", items);
    list.push_back(t);
  }
  return list;
}

}  // namespace pvx

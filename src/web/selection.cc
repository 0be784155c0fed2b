/*
 * Turns the selection tabs into nested page data for the templates, built from the inside out:
 * facts go into rows, rows into tabs, tabs into the list.
 */
#include "web/selection.h"

namespace pvx {

PageData selectionTabList(const std::vector<SelectionTab>& tabs) {
  PageData list{PageData::type::list};
  for (size_t i = 0; i < tabs.size(); ++i) {
    const SelectionTab& tab = tabs[i];
    PageData rows{PageData::type::list};
    for (const auto& row : tab.Rows) {
      PageData facts{PageData::type::list};
      for (const auto& fact : row.Facts) {
        PageData f;
        f.set("Label", fact.Label);
        f.set("Text", fact.Text);
        f.set("Kind", fact.Kind);
        // The flag is set for an empty kind too, so the template can test it without a lookup
        // falling through to an outer level.
        f.set("HasKind", !fact.Kind.empty());
        facts.push_back(f);
      }
      // Every name is set on every row: a missing one would be looked up in the tab.
      PageData r;
      r.set("Value", row.Value);
      r.set("Name", row.Name);
      r.set("Facts", facts);
      r.set("List", textList(row.List));
      r.set("HasList", !row.List.empty());
      r.set("System", row.System);
      rows.push_back(r);
    }
    PageData t;
    t.set("Id", tab.Id);
    t.set("Label", tab.Label);
    t.set("Icon", tab.Icon);
    t.set("Heading", tab.Heading);
    t.set("Field", tab.Field);
    // The first tab is the open one; without tabs the result is an empty list.
    t.set("Active", i == 0);
    t.set("Rows", rows);
    t.set("Total", std::to_string(tab.Rows.size()));
    list.push_back(t);
  }
  return list;
}

}  // namespace pvx

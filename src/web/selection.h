#pragma once
// The selection view's lists as page data.

#include <vector>

#include "backup/selection_items.h"
#include "web/pages.h"

namespace pvx {

// The tabs as page data for the partials _selection_buttons and _selection_panes.
PageData selectionTabList(const std::vector<SelectionTab>& tabs);

}  // namespace pvx

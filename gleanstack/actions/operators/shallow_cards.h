// The shallow list-card operator: reads the item cards of the open list page into flat records.
#pragma once

#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/operators/shallow_cards_program.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// "op_list_shallow": reads up to "item_limit" cards (automatic card selection unless
// "item_selector" names one) with one in-page program and stores one record per card under
// "as" (appended with "append"), or only samples them with "verify_only". Parameter errors
// raise; a failure of the page work is returned as {"ok": false, "error", ...}.
Json op_list_shallow(ExecContext& ctx, const Json& p);

// The module's operation specs: "op_list_shallow" alone.
extern const std::vector<ActionSpec> SHALLOW_CARDS_SPECS;

}  // namespace gleanstack::actions

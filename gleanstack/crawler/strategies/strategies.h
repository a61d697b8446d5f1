// The strategies package: the strategy classes it exports, in registration order, read by
// the crawl service through one C-linkage entry.
#pragma once

#include "gleanstack/crawler/strategy.h"

extern "C" {
// The package's export list (see StrategyExportList).
const gleanstack::crawler::StrategyExportList* gleanstack_strategies_all();
}

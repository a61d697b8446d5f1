// The render wait after a page open, shared by the default strategy and the site crawlers.
#pragma once

#include <cstdint>

namespace gleanstack::crawler {

struct CrawlerContext;

// Blocks the calling thread for `seconds` after a page open so the page can render. A user
// interrupt (Ctrl-C) during the wait is logged and swallowed; a termination request
// (SIGTERM) passes on as Interrupted; a negative length raises ValueError
// after the info line. `ctx` is not read.
void wait_after_open(const CrawlerContext& ctx, std::int64_t seconds = 10);

}  // namespace gleanstack::crawler

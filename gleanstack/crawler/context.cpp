/*
 * Turns a task that may still be pending into a finished one, and pauses after a page open so that
 * it can render. Both may block the calling thread: the first until the task's result or exception
 * is there, the second for the given seconds.
 */
#include "gleanstack/crawler/context.h"

#include <string>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/crawler/page_wait.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {
namespace {

// Joins the lambdas into one callable, so std::visit picks the branch by the type the variant
// holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

CrawlTask await_if_coroutine(TaskInput task) {
  return std::visit(Overloaded{[](CrawlTask& t) { return std::move(t); },
                               [](std::future<CrawlTask>& f) {
                                 // get() empties a future, and calling it again is undefined, so
                                 // validity is checked first.
                                 if (!f.valid())
                                   throw RuntimeError("the pending task was already run");
                                 return f.get();
                               },
                               [](std::shared_future<CrawlTask>& f) {
                                 if (!f.valid())
                                   throw RuntimeError("the pending task was already run");
                                 // Copies the result, which stays there for other holders.
                                 return f.get();
                               }},
                    task);
}

void wait_after_open(const CrawlerContext& /*ctx*/, std::int64_t seconds) {
  const auto& logger = logging::get_logger();
  logger.info("[CatalogCapture] Sleep " + std::to_string(seconds) +
              "s after open for full rendering...");
  if (seconds < 0) throw ValueError("sleep length must be non-negative");
  try {
    sleep_seconds(static_cast<double>(seconds));
  } catch (const Interrupted& e) {
    // Only the user's break is absorbed; a request to end the process ends the run.
    if (!e.user_break()) throw;
    logger.warning("[CatalogCapture] Sleep interrupted by user");
  }
}

}  // namespace gleanstack::crawler

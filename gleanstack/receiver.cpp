/*
 * Packs a request into a task lazily: the arguments move into the closure, so the pending result
 * owns them and needs neither the caller's strings nor the Collector.
 */
#include "gleanstack/receiver.h"

#include <utility>

namespace gleanstack {

std::future<CrawlTask> Collector::collect(std::string url, std::string what,
                                          std::optional<std::string> where,
                                          std::shared_ptr<CrawlOptions> options) const {
  // Deferred launch starts no thread; the closure runs once, in the thread that first waits, so it
  // may move its captures out.
  return std::async(std::launch::deferred,
                    [url = std::move(url), what = std::move(what), where = std::move(where),
                     options = std::move(options)]() mutable {
                      if (!options) options = std::make_shared<CrawlOptions>();
                      return CrawlTask{.url = std::move(url),
                                       .what = std::move(what),
                                       .where = std::move(where),
                                       .options = std::move(options)};
                    });
}

}  // namespace gleanstack

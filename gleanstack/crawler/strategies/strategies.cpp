#include "gleanstack/crawler/strategies/strategies.h"

#include <iterator>
#include <memory>

#include "gleanstack/crawler/strategies/scheme_runner.h"

namespace gleanstack::crawler {
namespace {

template <class T>
std::shared_ptr<CrawlerStrategy> make() {
  return std::make_shared<T>();
}

const StrategyExport kExports[] = {
    {"SchemeRunnerCrawler", &make<SchemeRunnerCrawler>},
};

const StrategyExportList kExportList{kExports, std::size(kExports)};

}  // namespace
}  // namespace gleanstack::crawler

extern "C" const gleanstack::crawler::StrategyExportList* gleanstack_strategies_all() {
  return &gleanstack::crawler::kExportList;
}

/*
 * Pairs exported class names with factories in a constant table and hands out its address through
 * one C-linkage function; no strategy is built until a factory is called.
 */
#include "gleanstack/crawler/strategies/strategies.h"

#include <iterator>
#include <memory>

#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/scheme_runner.h"

namespace gleanstack::crawler {
namespace {

// Returning the base pointer gives every instantiation the one signature that
// StrategyExport::factory accepts; T must be constructible without arguments.
template <class T>
std::shared_ptr<CrawlerStrategy> make() {
  return std::make_shared<T>();
}

// Row order is registration order, so a new row's place matters; the count below follows by
// itself.
const StrategyExport kExports[] = {
    {"SchemeRunnerCrawler", &make<SchemeRunnerCrawler>},
    {"JDCatalogCaptureCrawler", &make<JDCatalogCaptureCrawler>},
    {"TBCatalogCaptureCrawler", &make<TBCatalogCaptureCrawler>},
    {"XHSCatalogCaptureCrawler", &make<XHSCatalogCaptureCrawler>},
    {"DYCatalogCaptureCrawler", &make<DYCatalogCaptureCrawler>},
    {"AmazonCatalogCaptureCrawler", &make<AmazonCatalogCaptureCrawler>},
    {"JYSKCatalogCaptureCrawler", &make<JYSKCatalogCaptureCrawler>},
    {"XXXLutzATCatalogCaptureCrawler", &make<XXXLutzATCatalogCaptureCrawler>},
    {"VigFurnitureCatalogCaptureCrawler", &make<VigFurnitureCatalogCaptureCrawler>},
    {"VentureDesignCatalogCaptureCrawler", &make<VentureDesignCatalogCaptureCrawler>},
};

const StrategyExportList kExportList{kExports, std::size(kExports)};

}  // namespace
}  // namespace gleanstack::crawler

// The list has static storage: callers must not free it.
extern "C" const gleanstack::crawler::StrategyExportList* gleanstack_strategies_all() {
  return &gleanstack::crawler::kExportList;
}

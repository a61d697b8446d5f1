// Small strategies packages for the discovery tests, built in three forms:
// FIXTURE_MIXED (every skip rule in one export list), FIXTURE_EMPTY (an empty export list)
// and neither (no export list at all).
#include <iterator>
#include <memory>
#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/crawler.h"

namespace {

using namespace gleanstack;
using namespace gleanstack::crawler;

// run ignores its arguments and puts the name into extras, which tells a test which object ran.
class Named : public CrawlerStrategy {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  CrawlerResult run(TaskInput, std::int64_t, std::int64_t, const CrawlerContext&) override {
    return CrawlerResult{.extras = {{"ran", name_}}};
  }

 private:
  std::string name_;
};

// With the name as a template argument, each instantiation is a stateless function whose address
// fits the export table. A string literal cannot be such an argument, hence the named arrays
// below.
template <const char* N>
std::shared_ptr<CrawlerStrategy> make() {
  return std::make_shared<Named>(N);
}

[[maybe_unused]] std::shared_ptr<CrawlerStrategy> make_failing() {
  throw RuntimeError("factory exploded");
}

[[maybe_unused]] std::shared_ptr<CrawlerStrategy> make_null() { return nullptr; }

[[maybe_unused]] constexpr char kAlpha[] = "alpha";
[[maybe_unused]] constexpr char kBeta[] = "beta";
[[maybe_unused]] constexpr char kEmpty[] = "";
[[maybe_unused]] constexpr char kCod[] = "cod_detail";

#if defined(FIXTURE_MIXED)
// Beta comes last, so it is found only by a loader that carries on past the entries before it,
// among them a null factory, one that throws and a second alpha.
const StrategyExport kExports[] = {
    {"MissingCrawler", nullptr},        {"FailingCrawler", &make_failing},
    {"AlphaCrawler", &make<kAlpha>},    {"AlphaAgainCrawler", &make<kAlpha>},
    {"NamelessCrawler", &make<kEmpty>}, {"NullCrawler", &make_null},
    {"CodCrawler", &make<kCod>},        {"BetaCrawler", &make<kBeta>},
};
const StrategyExportList kList{kExports, std::size(kExports)};
#elif defined(FIXTURE_EMPTY)
const StrategyExportList kList{nullptr, 0};
#endif

}  // namespace

#if defined(FIXTURE_MIXED) || defined(FIXTURE_EMPTY)
// C linkage keeps the symbol unmangled, so it can be looked up by name.
extern "C" const StrategyExportList* gleanstack_strategies_all() { return &kList; }
#else
extern "C" int gleanstack_fixture_without_exports() { return 0; }
#endif

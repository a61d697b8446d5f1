// Round trip of eval_js against a bare Runtime.evaluate on the same connection, and the cost
// of a page snapshot as the page grows. Starts one headless Chromium for the whole run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chromium.h"

namespace {

using gleanstack::Json;
using gleanstack::browser::DevtoolsDriver;

struct Session {
  gleanstack::testing::Chromium chromium;
  DevtoolsDriver driver{chromium.endpoint()};
  Session() { driver.start(); }
  ~Session() { driver.close(); }
};

Session& session() {
  static Session s;
  return s;
}

// Replaces the page body with about `elements` elements: sections of cards, each card a div
// with a link, a price and a description. Answers the document's element count.
std::int64_t build_page(DevtoolsDriver& driver, std::int64_t elements) {
  driver.goto_url("about:blank");
  const std::string script =
      "(function(n){var parts=[];var cards=Math.floor(n/4);"
      "for(var i=0;i<cards;i++){"
      "if(i%50===0)parts.push(i?'</section><section class=\"grid\">':'<section class=\"grid\">');"
      "parts.push('<div class=\"card\"><a href=\"/p/'+i+'\">Item '+i+'</a>"
      "<span class=\"price\">$'+i+'.99</span><p>Some description of item '+i+'</p></div>');}"
      "parts.push('</section>');document.body.innerHTML=parts.join('');"
      "return document.querySelectorAll('*').length;})(" +
      std::to_string(elements) + ")";
  return driver.eval_js(script).get<std::int64_t>();
}

void BM_EvalJsOne(benchmark::State& state) {
  auto& driver = session().driver;
  for (auto _ : state) benchmark::DoNotOptimize(driver.eval_js("1"));
}
BENCHMARK(BM_EvalJsOne)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same command eval_js sends, straight over the tab's connection.
void BM_BareRuntimeEvaluate(benchmark::State& state) {
  auto tab = session().driver.tab();
  const Json params = {{"expression", "1"}, {"returnByValue", false}, {"awaitPromise", true}};
  for (auto _ : state) benchmark::DoNotOptimize(tab->call_method("Runtime.evaluate", params));
}
BENCHMARK(BM_BareRuntimeEvaluate)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Both in turn within one loop, so a changing machine load hits them alike.
void BM_EvalJsAgainstBare(benchmark::State& state) {
  auto& driver = session().driver;
  auto tab = driver.tab();
  const Json params = {{"expression", "1"}, {"returnByValue", false}, {"awaitPromise", true}};
  using Clock = std::chrono::steady_clock;
  Clock::duration eval{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(driver.eval_js("1"));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(tab->call_method("Runtime.evaluate", params));
    const auto t2 = Clock::now();
    eval += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["eval_us"] = std::chrono::duration<double, std::micro>(eval).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["ratio"] = static_cast<double>(eval.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_EvalJsAgainstBare)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_TreeCapture(benchmark::State& state) {
  auto& driver = session().driver;
  state.counters["elements"] = static_cast<double>(build_page(driver, state.range(0)));
  std::int64_t html_bytes = 0;
  for (auto _ : state) {
    const Json capture = driver.get_tree_capture();
    html_bytes = static_cast<std::int64_t>(capture["html"].get_ref<const std::string&>().size());
  }
  state.counters["html_bytes"] = static_cast<double>(html_bytes);
}
BENCHMARK(BM_TreeCapture)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

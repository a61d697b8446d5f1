// DevtoolsDriver against a minimal synchronous WebSocket client on the same tab (one request
// written, its reply read, nothing decoded): eval_js("1") round trips, and page snapshots as
// the page grows, where the client sends the snapshot's evaluations in the same order. The two
// sides take turns within each loop, the one going first changing from one iteration to the
// next, so a changing machine load and the page's warm state hit both alike (each side captures
// a new page once before its captures are timed); times are
// wall-clock times, and the snapshot's CPU time and page faults are this whole process's
// (every thread).
// The eval_js ratio is given over all iterations and, per block of 250 consecutive
// iterations, as the smallest and the median block ratio. Starts one headless Chromium for the
// whole run. The summary lines come last, the ratio line last of all.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chromium.h"

namespace {

using gleanstack::Json;
using gleanstack::browser::DevtoolsDriver;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// One request, one read: a command goes out, messages are read until the one that begins with
// its id. Nothing is decoded, except the object reference that a snapshot's light DOM needs.
class MinimalClient {
 public:
  MinimalClient(const std::string& host, int port, const std::string& path) {
    tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve(host, std::to_string(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake(host + ":" + std::to_string(port), path);
    ws_.read_message_max(std::size_t{256} << 20);
    ws_.text(true);
  }

  // The reply's text.
  const std::string& call(const std::string& method, const std::string& params) {
    const std::string head = "{\"id\":" + std::to_string(++id_) + ",";
    ws_.write(
        boost::asio::buffer(head + "\"method\":\"" + method + "\",\"params\":" + params + "}"));
    for (;;) {
      buffer_.clear();
      ws_.read(buffer_);
      const auto data = buffer_.cdata();
      reply_.assign(static_cast<const char*>(data.data()), data.size());
      if (reply_.compare(0, head.size(), head) == 0) return reply_;
    }
  }

  // The same evaluations as DevtoolsDriver::get_tree_capture() on a page with a light DOM.
  void snapshot_calls(const std::string& light_dom_script) {
    evaluate("document.documentElement.outerHTML");
    evaluate("document.title");
    const std::string& dom = evaluate(light_dom_script);
    const std::string key = "\"objectId\":\"";
    const auto at = dom.find(key);
    const std::string object_id =
        dom.substr(at + key.size(), dom.find('"', at + key.size()) - at - key.size());
    call("Runtime.callFunctionOn",
         "{\"objectId\":\"" + object_id +
             "\",\"functionDeclaration\":\"function(x){return JSON.stringify(x);}\","
             "\"arguments\":[{\"objectId\":\"" +
             object_id + "\"}],\"returnByValue\":true,\"awaitPromise\":true}");
    evaluate("location.href");
    evaluate(
        "(function(){var doc=document.documentElement||{};var body=document.body||{};"
        "return Math.max(doc.scrollHeight||0, body.scrollHeight||0, doc.offsetHeight||0, "
        "body.offsetHeight||0);})()");
  }

  const std::string& evaluate(const std::string& expression) {
    return call("Runtime.evaluate", "{\"expression\":" + Json(expression).dump() +
                                        ",\"returnByValue\":false,\"awaitPromise\":true}");
  }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buffer_;
  std::string reply_;
  std::int64_t id_ = 0;
};

struct Session {
  gleanstack::testing::Chromium chromium;
  DevtoolsDriver driver{chromium.endpoint()};
  std::unique_ptr<MinimalClient> minimal;
  Session() {
    driver.start();
    minimal = std::make_unique<MinimalClient>("127.0.0.1", chromium.port(),
                                              driver.tab()->websocket_path());
  }
  ~Session() {
    minimal.reset();
    driver.close();
  }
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

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Page faults of this process so far: memory the kernel had to hand out afresh.
double process_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// For the summary: per benchmark, our and the minimal client's medians.
struct Figures {
  double ours = 0;
  double minimal = 0;
  double cpu_ms = 0;
  double minimal_cpu_ms = 0;
  double faults = 0;  // per capture, ours
  double html_bytes = 0;
  double ratio_min = 0;     // over blocks of consecutive iterations
  double ratio_median = 0;  // likewise
};
std::vector<std::pair<std::string, Figures>> g_figures;  // in the order run

// Keeps the figures of a benchmark's last run (the one it reports).
void record(const std::string& name, const Figures& f) {
  for (auto& [known, figures] : g_figures) {
    if (known == name) {
      figures = f;
      return;
    }
  }
  g_figures.emplace_back(name, f);
}

// Our median over the minimal client's in each block of `block` consecutive pairs: the
// smallest and the median of those ratios.
std::pair<double, double> block_ratios(const std::vector<double>& ours,
                                       const std::vector<double>& minimal, std::size_t block) {
  std::vector<double> ratios;
  for (std::size_t at = 0; at + block <= ours.size(); at += block) {
    const auto from = static_cast<std::ptrdiff_t>(at);
    const auto to = static_cast<std::ptrdiff_t>(at + block);
    ratios.push_back(median({ours.begin() + from, ours.begin() + to}) /
                     median({minimal.begin() + from, minimal.begin() + to}));
  }
  if (ratios.empty()) ratios.push_back(median(ours) / median(minimal));
  return {*std::min_element(ratios.begin(), ratios.end()), median(ratios)};
}

// Runs both sides once, the first side changing from one iteration to the next.
template <typename Ours, typename Minimal>
void in_turn(bool& ours_first, const Ours& ours, const Minimal& minimal) {
  if (ours_first) {
    ours();
    minimal();
  } else {
    minimal();
    ours();
  }
  ours_first = !ours_first;
}

void BM_EvalJsAgainstMinimal(benchmark::State& state) {
  auto& s = session();
  const std::string params = R"({"expression":"1","returnByValue":false,"awaitPromise":true})";
  std::vector<double> ours, minimal;
  bool ours_first = true;
  for (auto _ : state) {
    const auto run_ours = [&] {
      const auto t = Clock::now();
      benchmark::DoNotOptimize(s.driver.eval_js("1"));
      ours.push_back(seconds_since(t));
    };
    const auto run_minimal = [&] {
      const auto t = Clock::now();
      benchmark::DoNotOptimize(s.minimal->call("Runtime.evaluate", params));
      minimal.push_back(seconds_since(t));
    };
    in_turn(ours_first, run_ours, run_minimal);
  }
  Figures f{.ours = median(ours) * 1e6, .minimal = median(minimal) * 1e6};
  std::tie(f.ratio_min, f.ratio_median) = block_ratios(ours, minimal, 250);
  state.counters["eval_us"] = f.ours;
  state.counters["minimal_us"] = f.minimal;
  state.counters["ratio"] = f.ours / f.minimal;
  record("eval_js(\"1\")", f);
}
BENCHMARK(BM_EvalJsAgainstMinimal)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(5.0);

void BM_TreeCapture(benchmark::State& state) {
  auto& s = session();
  state.counters["elements"] = static_cast<double>(build_page(s.driver, state.range(0)));
  const std::string light_dom = gleanstack::browser::LIGHT_DOM_SCRIPT;
  // Not timed: the first capture of a new page costs both sides more.
  s.driver.get_tree_capture();
  s.minimal->snapshot_calls(light_dom);
  std::vector<double> ours, minimal;
  double cpu = 0;
  double faults = 0;
  double minimal_cpu = 0;
  std::size_t html_bytes = 0;
  bool ours_first = true;
  for (auto _ : state) {
    const auto run_ours = [&] {
      const double cpu0 = process_cpu_seconds();
      const double faults0 = process_faults();
      const auto t = Clock::now();
      {
        // Its destruction is part of its cost.
        const Json capture = s.driver.get_tree_capture();
        html_bytes = capture["html"].get_ref<const std::string&>().size();
      }
      ours.push_back(seconds_since(t));
      cpu += process_cpu_seconds() - cpu0;
      faults += process_faults() - faults0;
    };
    const auto run_minimal = [&] {
      const double cpu0 = process_cpu_seconds();
      const auto t = Clock::now();
      s.minimal->snapshot_calls(light_dom);
      minimal.push_back(seconds_since(t));
      minimal_cpu += process_cpu_seconds() - cpu0;
    };
    in_turn(ours_first, run_ours, run_minimal);
  }
  const double n = static_cast<double>(state.iterations());
  Figures f{.ours = median(ours) * 1e3,
            .minimal = median(minimal) * 1e3,
            .cpu_ms = cpu / n * 1e3,
            .minimal_cpu_ms = minimal_cpu / n * 1e3,
            .faults = faults / n,
            .html_bytes = static_cast<double>(html_bytes)};
  state.counters["wall_ms"] = f.ours;
  state.counters["minimal_ms"] = f.minimal;
  state.counters["cpu_ms"] = f.cpu_ms;
  state.counters["minimal_cpu_ms"] = f.minimal_cpu_ms;
  state.counters["faults"] = f.faults;
  state.counters["html_bytes"] = f.html_bytes;
  record("get_tree_capture " + std::to_string(state.range(0)), f);
}
BENCHMARK(BM_TreeCapture)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  for (const auto& [name, f] : g_figures) {
    if (f.cpu_ms > 0) {
      std::printf(
          "%-24s ours %7.2f ms wall, %6.2f ms CPU, %5.0f page faults | minimal client %7.2f ms "
          "wall, %6.2f ms CPU | html %.0f bytes\n",
          name.c_str(), f.ours, f.cpu_ms, f.faults, f.minimal, f.minimal_cpu_ms, f.html_bytes);
    }
  }
  for (const auto& [name, f] : g_figures) {
    if (f.cpu_ms == 0) {
      std::printf(
          "ratio %s / minimal client: %.3f (medians %.1f us / %.1f us); per block of 250: min "
          "%.3f median %.3f\n",
          name.c_str(), f.ours / f.minimal, f.ours, f.minimal, f.ratio_min, f.ratio_median);
    }
  }
  return 0;
}

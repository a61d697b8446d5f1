// ScriptedWebDriver against Playwright's own JavaScript client, in one run, on the same
// Chromium and the same playwright-core: eval_js("1") round trips and get_tree_capture(html)
// of a page of 5000 elements. The JavaScript side runs first (scripted_web_driver_official.js,
// launched by this program); then the same calls go through our client. Each call is timed
// on its own; the summary prints mean and median of both and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>

#include "gleanstack/browser/playwright_client_process.h"
#include "gleanstack/browser/scripted_web_driver.h"

namespace {

using gleanstack::Json;
using gleanstack::browser::ScriptedWebDriver;
namespace pw = gleanstack::browser::playwright;

constexpr int kEvalRuns = 2000;
constexpr int kCaptureRuns = 200;
const char* const kChromium = "/usr/bin/chromium";

std::filesystem::path g_dir;
std::string g_url;
std::unique_ptr<ScriptedWebDriver> g_driver;
std::vector<double> g_ours_eval;
std::vector<double> g_ours_capture;
std::vector<double> g_official_eval;
std::vector<double> g_official_capture;

// A list page of 5000 elements (2500 cards of two), written to a fresh folder.
std::string write_page() {
  char templ[] = "/tmp/gleanstack-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  g_dir = templ;
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bench list</title>"
      "</head><body>";
  for (int i = 0; i < 2500; ++i) {
    html += "<div class=\"card\" data-i=\"" + std::to_string(i) + "\"><a href=\"/item/" +
            std::to_string(i) + "\">Item " + std::to_string(i) + " — 商品 " + std::to_string(i) +
            "</a></div>";
  }
  html += "</body></html>";
  std::ofstream(g_dir / "page.html") << html;
  return "file://" + (g_dir / "page.html").string();
}

std::vector<double> numbers(const Json& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(v.get<double>());
  return out;
}

// Runs the JavaScript side and reads its one JSON line.
Json run_official() {
  const std::string node = pw::PlaywrightOptions::default_node_path();
  pw::DriverProcess process(
      {node, std::string(GLEANSTACK_BENCH_DIR) + "/scripted_web_driver_official.js",
       GLEANSTACK_PLAYWRIGHT_CORE_DIR, g_url, kChromium, std::to_string(kEvalRuns),
       std::to_string(kCaptureRuns)},
      [](const std::string& line) { std::cerr << "[official] " << line << "\n"; });
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = process.read_some(buf, sizeof buf);
    if (n == 0) break;
    if (n == pw::DriverProcess::kNothing) {
      process.wait_io(false);
      continue;
    }
    out.append(buf, n);
  }
  process.stop(std::chrono::milliseconds(5000));
  return Json::parse(out);
}

// Times each call on its own and keeps the samples for the summary.
template <typename Call>
void timed_calls(benchmark::State& state, std::vector<double>& samples, Call call) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    samples.push_back(s * 1e6);
  }
}

void BM_ours_eval_js(benchmark::State& state) {
  timed_calls(state, g_ours_eval, [] { return g_driver->eval_js("1"); });
}

void BM_ours_tree_capture_html(benchmark::State& state) {
  timed_calls(state, g_ours_capture,
              [] { return g_driver->get_tree_capture({.html = true, .dom = false}); });
}

// The JavaScript client's measured calls, replayed as manual times.
void BM_official(benchmark::State& state, const std::vector<double>* samples) {
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime((*samples)[i++ % samples->size()] / 1e6);
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void summary(const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::printf(
      "%-26s ours mean %9.1f us median %9.1f us | official mean %9.1f us median %9.1f us"
      " | ratio (median) %.3f\n",
      what, mean(ours), median(ours), mean(theirs), median(theirs),
      median(theirs) > 0 ? median(ours) / median(theirs) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_url = write_page();

  const Json official = run_official();
  g_official_eval = numbers(official["eval_js_us"]);
  g_official_capture = numbers(official["tree_capture_us"]);

  g_driver = std::make_unique<ScriptedWebDriver>(
      gleanstack::browser::ScriptedWebDriverOptions{.executable_path = kChromium});
  g_driver->start();
  g_driver->goto_url(g_url, "load");
  const Json elements = g_driver->eval_js("document.getElementsByTagName('*').length");
  for (int i = 0; i < 50; ++i) g_driver->eval_js("1");
  for (int i = 0; i < 5; ++i) g_driver->get_tree_capture({.html = true, .dom = false});

  benchmark::RegisterBenchmark("official_js/eval_js_1", BM_official, &g_official_eval)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(kEvalRuns);
  benchmark::RegisterBenchmark("ours/eval_js_1", BM_ours_eval_js)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(kEvalRuns);
  benchmark::RegisterBenchmark("official_js/get_tree_capture_html", BM_official,
                               &g_official_capture)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(kCaptureRuns);
  benchmark::RegisterBenchmark("ours/get_tree_capture_html", BM_ours_tree_capture_html)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(kCaptureRuns);
  benchmark::RunSpecifiedBenchmarks();

  g_driver->close();
  g_driver.reset();
  std::filesystem::remove_all(g_dir);

  std::printf("\nplaywright-core %s, %s, page of %s elements\n",
              official["version"].get<std::string>().c_str(),
              ("Chromium " + official["browser"].get<std::string>()).c_str(),
              elements.dump().c_str());
  summary("eval_js(\"1\")", g_ours_eval, g_official_eval);
  summary("get_tree_capture(html)", g_ours_capture, g_official_capture);
  benchmark::Shutdown();
  return 0;
}

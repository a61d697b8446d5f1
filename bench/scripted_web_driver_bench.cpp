// ScriptedWebDriver against Playwright's own JavaScript client, on the same playwright-core
// and Chromium, on a page of 5000 elements: evaluate("1"), content(), and the driver's
// get_tree_capture(html) against the same capture in JavaScript (title and content requested
// together, then the address). The two sides take turns in rounds (theirs, ours, theirs,
// ours ...), so a changing machine load hits both alike; each call is timed on its own with
// the wall clock. The JavaScript side is scripted_web_driver_official.js, run by this program.
// Per round the ratio is our median over theirs; the summary gives each side's median over all
// rounds and the ratio's minimum and median over the rounds. Before the timing, each call's
// answer on both sides is compared (the value of evaluate, the whole content, the capture's html,
// address and title); the run fails when they differ. The ratio lines come last.
//   bench_scripted_web_driver [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gleanstack/browser/playwright_client_process.h"
#include "gleanstack/browser/scripted_web_driver.h"

namespace {

using gleanstack::Json;
using gleanstack::browser::ScriptedWebDriver;
namespace pw = gleanstack::browser::playwright;
using Clock = std::chrono::steady_clock;

const char* const kChromium = "/usr/bin/chromium";

// A folder that goes with it, holding a list page of 5000 elements (2500 cards of two).
class PageFile {
 public:
  PageFile() {
    char templ[] = "/tmp/gleanstack-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bench list</title>"
        "</head><body>";
    for (int i = 0; i < 2500; ++i) {
      html += "<div class=\"card\" data-i=\"" + std::to_string(i) + "\"><a href=\"/item/" +
              std::to_string(i) + "\">Item " + std::to_string(i) + " — 商品 " + std::to_string(i) +
              "</a></div>";
    }
    html += "</body></html>";
    std::ofstream(dir_ / "page.html") << html;
  }
  ~PageFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string url() const { return "file://" + (dir_ / "page.html").string(); }

 private:
  std::filesystem::path dir_;
};

// The JavaScript side: one command line out, one JSON line back.
class Official {
 public:
  explicit Official(const std::string& url)
      : process_({pw::PlaywrightOptions::default_node_path(),
                  std::string(GLEANSTACK_BENCH_DIR) + "/scripted_web_driver_official.js",
                  GLEANSTACK_PLAYWRIGHT_CORE_DIR, url, kChromium},
                 [](const std::string& line) { std::cerr << "[official] " << line << "\n"; }) {
    info_ = Json::parse(read_line());
  }
  ~Official() {
    try {
      send("quit\n");
    } catch (const std::exception&) {
    }
    process_.stop(std::chrono::milliseconds(10000));
  }

  const Json& info() const { return info_; }

  // What each call answers: {"evaluate", "content", "capture": {"html", "url", "title"}}.
  Json outputs() {
    send("outputs\n");
    return Json::parse(read_line());
  }

  // Microseconds of each of `n` calls of `what`.
  std::vector<double> run(const std::string& what, int n) {
    send(what + " " + std::to_string(n) + "\n");
    std::vector<double> out;
    for (const auto& v : Json::parse(read_line())) out.push_back(v.get<double>());
    return out;
  }

 private:
  void send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const std::size_t n = process_.write_some(text.data() + done, text.size() - done);
      if (n == pw::DriverProcess::kClosed) throw std::runtime_error("the JavaScript side ended");
      done += n;
      if (done < text.size()) process_.wait_io(true);
    }
  }

  std::string read_line() {
    for (;;) {
      if (const auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      char buf[65536];
      const std::size_t n = process_.read_some(buf, sizeof buf);
      if (n == 0) {
        throw std::runtime_error("the JavaScript side ended: " + process_.stderr_tail());
      }
      if (n == pw::DriverProcess::kNothing) {
        process_.wait_io(false);
        continue;
      }
      pending_.append(buf, n);
    }
  }

  pw::DriverProcess process_;
  std::string pending_;
  Json info_;
};

std::vector<double> timed(int n, const std::function<void()>& call) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    call();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

// Empty when our answers equal the JavaScript client's; else which differ.
std::string compare_outputs(ScriptedWebDriver& driver, Json theirs) {
  std::string differ;
  const auto check = [&](const std::string& name, const Json& ours, const Json& official) {
    if (ours != official) {
      differ += (differ.empty() ? "" : "; ") + name + ": ours " + ours.dump().substr(0, 80) +
                " | official " + official.dump().substr(0, 80);
    }
  };
  check("evaluate(\"1\")", driver.page().evaluate("1"), theirs["evaluate"]);
  check("content()", driver.page().content(), theirs["content"]);
  const Json capture = driver.get_tree_capture({.html = true, .dom = false});
  for (const char* key : {"html", "url", "title"}) {
    check(std::string("get_tree_capture(html) ") + key, capture[key], theirs["capture"][key]);
  }
  return differ;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One compared call: its batch size per round and the samples of both sides.
struct Comparison {
  std::string name;
  std::string command;  // the JavaScript side's
  int batch;
  std::function<void()> ours;
  std::vector<double> all_ours;
  std::vector<double> all_theirs;
  std::vector<double> ratios;  // per round
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  try {
    const PageFile page;
    Official official(page.url());
    ScriptedWebDriver driver(
        gleanstack::browser::ScriptedWebDriverOptions{.executable_path = kChromium});
    driver.start();
    struct Close {
      ScriptedWebDriver& driver;
      ~Close() { driver.close(); }
    } close{driver};
    driver.goto_url(page.url(), "load");
    const Json elements = driver.eval_js("document.getElementsByTagName('*').length");

    std::vector<Comparison> comparisons;
    comparisons.push_back(
        {.name = "evaluate(\"1\")", .command = "evaluate", .batch = 200, .ours = [&] {
           driver.page().evaluate("1");
         }});
    comparisons.push_back({.name = "content()", .command = "content", .batch = 20, .ours = [&] {
                             driver.page().content();
                           }});
    comparisons.push_back(
        {.name = "get_tree_capture(html)", .command = "capture", .batch = 20, .ours = [&] {
           driver.get_tree_capture({.html = true, .dom = false});
         }});

    const std::string differ = compare_outputs(driver, official.outputs());
    if (!differ.empty()) throw std::runtime_error("the two sides answer differently: " + differ);

    // Warm-up, not counted.
    for (auto& c : comparisons) {
      official.run(c.command, c.batch / 4 + 1);
      timed(c.batch / 4 + 1, c.ours);
    }
    for (int round = 0; round < rounds; ++round) {
      for (auto& c : comparisons) {
        const std::vector<double> theirs = official.run(c.command, c.batch);
        const std::vector<double> ours = timed(c.batch, c.ours);
        c.ratios.push_back(median(ours) / median(theirs));
        c.all_theirs.insert(c.all_theirs.end(), theirs.begin(), theirs.end());
        c.all_ours.insert(c.all_ours.end(), ours.begin(), ours.end());
      }
    }

    std::printf("playwright-core %s, Chromium %s, page of %s elements, %d rounds\n",
                official.info()["version"].get<std::string>().c_str(),
                official.info()["browser"].get<std::string>().c_str(), elements.dump().c_str(),
                rounds);
    std::printf(
        "answers compared before timing: evaluate, content (%zu bytes), capture (html, "
        "url, title): equal\n",
        driver.page().content().size());
    for (const auto& c : comparisons) {
      std::printf("%-24s ours median %9.1f us | official median %9.1f us | %d calls a side\n",
                  c.name.c_str(), median(c.all_ours), median(c.all_theirs),
                  static_cast<int>(c.all_ours.size()));
    }
    for (const auto& c : comparisons) {
      std::printf("ratio %-24s ours / official (per round): min %.3f median %.3f\n", c.name.c_str(),
                  *std::min_element(c.ratios.begin(), c.ratios.end()), median(c.ratios));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

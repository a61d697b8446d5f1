// MarkupReader against parsel (Debian's python3-parsel) on the same generated pages with the same
// rule table, on one core, in one run. Product-list pages of 100-300 KB are written to a fresh
// folder with 8 rules (3 CSS, 2 XPath, 2 regular expressions, 1 CSS with a cut). For each batch
// size (50, 200 and 800 pages by default) rounds alternate: our side, parsel's, and our tree
// build alone (the page parsed into its tree, no rule applied), each in its own child process
// that loads the batch's pages and times one pass over them. Times per page are processor time
// of that pass (so other work on the machine does not count), with the elapsed time beside them;
// peak memory is the child's maximum resident set. The first round's records of both sides are
// compared at the largest batch. Two last batches (200 pages each by default) apply other tables:
// CSS rules that chain combinators ("~", "+" and descendants three deep), and rules of the chain
// shapes that cost a power of the page when matched along axes; their records are compared too.
// A batch of rules that read "outer_html" (each card and its title) runs against parsel's .get()
// of the same selectors; the two serialisers write differently, so its records are not compared.
// Beside it, the serialiser alone: outer_html of each whole page's root, against the build of
// the page's tree. The ratio lines come last.
//
//   bench_markup_reader [--rounds N] [--batches 50,200,800] [--combinator-pages N]
//                       [--chain-pages N] [--outer-pages N] [--keep]
//   (bench/markup_reader.sh runs it)
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "gleanstack/core/json.h"
#include "gleanstack/parser/html_tree.h"
#include "gleanstack/parser/markup_reader.h"

namespace {

using gleanstack::bench::ChildResult;
using gleanstack::bench::cpu_seconds;
using gleanstack::bench::run_child;

// The cards and their titles, serialised.
const char* const kOuterRules = R"json({
  "cards": {"css": "li.product", "attr": "outer_html", "multi": true},
  "titles": {"css": "li.product h2.title", "attr": "outer_html", "multi": true}
})json";

// Debian's interpreter, for which python3-parsel is installed.
const char* const kPython = "/usr/bin/python3";

namespace fs = std::filesystem;
using gleanstack::Json;

const char* const kRules = R"json({
  "title": {"css": "title"},
  "names": {"css": "li.product h2.title a", "multi": true},
  "links": {"css": "li.product a.link", "attr": "href", "multi": true},
  "prices": {"xpath": "//li[contains(concat(' ', normalize-space(@class), ' '), ' product ')]//span[@class='price']", "multi": true},
  "images": {"xpath": "//div[@class='thumb']/img", "attr": "data-src", "multi": true},
  "descriptions": {"css": "li.product p.desc", "multi": true, "trim": 80},
  "skus": {"regex": {"pattern": "data-sku=\"([A-Z0-9-]+)\""}, "multi": true},
  "total": {"regex": {"pattern": "\"totalCount\":\\s*(\\d+)"}}
})json";

// The same pages read with sibling, adjacent and descendant chains.
const char* const kCombinatorRules = R"json({
  "later_names": {"css": "li.product ~ li.product h2.title a", "multi": true},
  "after_featured": {"css": "li.featured + li.product .price", "multi": true},
  "prices": {"css": "ul.products li.product .price", "multi": true},
  "scores": {"css": "span.price + span.rating", "attr": "data-score", "multi": true},
  "more_tags": {"css": "div.info ul.tags li ~ li", "multi": true},
  "bold": {"css": "li.product div.info p.desc b", "multi": true, "trim": 40},
  "next": {"css": "ul.products ~ a.next", "attr": "href"},
  "second_link": {"css": "nav.top a + a", "attr": "href"}
})json";

// The same pages read with the chain shapes that cost a power of the page when matched along
// axes: conditions left of "~", long runs of "~" and "+", ":has()" looking at later siblings or
// deep below, descendants under a child step.
const char* const kChainRules = R"json({
  "none_after": {"css": "li.missing ~ li.product h2.title a", "multi": true},
  "after_featured": {"css": "li.featured ~ li.product ~ li.product span.price", "multi": true},
  "sibling_chain": {"css": "nav.top + ul.products > li + li ~ li + li ~ li span.rating", "attr": "data-score", "multi": true},
  "featured_later": {"css": "li:not(.featured) + li.featured ~ li h2.title a", "multi": true},
  "before_none": {"css": "li:has(~ li.missing)", "multi": true},
  "with_shop": {"css": "li.product:has(span.shop) p.desc b", "multi": true, "trim": 40},
  "deep": {"css": "body ul > li div div span.price", "multi": true},
  "tags": {"css": "ul.tags li + li ~ li", "multi": true}
})json";

const std::vector<std::string> kWords = {
    "teak",  "garden", "chair",  "bench",  "table",  "outdoor", "parasol", "cushion", "oak",
    "steel", "rattan", "lounge", "dining", "set",    "grey",    "natural", "花园",    "桌子",
    "椅子",  "户外",   "实木",   "折叠",   "遮阳伞", "藤编",    "新款",    "包邮",    "特价"};

std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

std::string card(std::mt19937& rng, int page, int i) {
  const std::string sku =
      "SKU-" + std::to_string(page) + "-" + std::to_string(i) + "X" + std::to_string(rng() % 1000);
  const std::string name = words(rng, 3 + static_cast<int>(rng() % 5));
  std::string c = "  <li class=\"product item-card" +
                  std::string(rng() % 7 == 0 ? " featured" : "") + "\" data-sku=\"" + sku + "\">\n";
  c += "    <div class=\"thumb\"><img src=\"/static/blank.gif\" data-src=\"/img/" + sku +
       ".jpg\" alt=\"" + name + "\"></div>\n";
  c += "    <div class=\"info\">\n      <h2 class=\"title\"><a class=\"link\" href=\"/item/" + sku +
       "?from=list&amp;page=" + std::to_string(page) + "\">  " + name + " </a></h2>\n";
  c += "      <p class=\"desc\">" + words(rng, 40 + static_cast<int>(rng() % 60)) + " <b>" +
       words(rng, 2) + "</b> " + words(rng, 10) + "</p>\n";
  c += "      <div class=\"meta\"><span class=\"price\">¥ " + std::to_string(rng() % 5000) + "." +
       std::to_string(10 + rng() % 90) + "</span> <span class=\"rating\" data-score=\"" +
       std::to_string(rng() % 5) + "." + std::to_string(rng() % 10) +
       "\">★★★★☆</span> <span class=\"shop\">" + words(rng, 2) + "</span></div>\n";
  c += "      <ul class=\"tags\">";
  for (int t = 0; t < 3; ++t) c += "<li>" + words(rng, 1) + "</li>";
  c += "</ul>\n    </div>\n  </li>\n";
  return c;
}

// A product-list page of about `target` bytes.
std::string make_page(std::mt19937& rng, int page, std::size_t target) {
  std::string head =
      "<!doctype html>\n<html lang=\"zh\">\n<head>\n<meta charset=\"utf-8\">\n<title>  " +
      words(rng, 4) + " — page " + std::to_string(page) +
      " </title>\n<style>.product{display:block}</style>\n</head>\n<body>\n"
      "<nav class=\"top\"><a href=\"/\">Home</a> <a href=\"/garden\">Garden</a></nav>\n"
      "<ul class=\"products grid\">\n";
  std::string body;
  int i = 0;
  while (head.size() + body.size() < target) body += card(rng, page, i++);
  std::string tail = "</ul>\n<a class=\"next\" href=\"?page=" + std::to_string(page + 1) +
                     "\">next</a>\n<script>window.__state = {\"page\": " + std::to_string(page) +
                     ", \"totalCount\": " + std::to_string(i * 40) +
                     "};</script>\n</body>\n</html>\n";
  return head + body + tail;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The rule table of a mode ("rules", "combinators", "chains" or "outer").
std::string rules_file(const std::string& mode) {
  if (mode == "combinators") return "combinator_rules.json";
  if (mode == "chains") return "chain_rules.json";
  if (mode == "outer") return "outer_rules.json";
  return "rules.json";
}

// Our side, in a child: load the first `count` pages, time one parse of all of them with the
// rules of `mode`, or (mode "tree") one tree build of each, or (mode "serialise") outer_html of
// each page's root, on trees built before the clock starts.
int worker(const fs::path& dir, std::size_t count, const std::string& mode, const fs::path& out) {
  const bool tree_only = mode == "tree";
  const bool serialise = mode == "serialise";
  const Json rules =
      Json::parse(read_file(dir / rules_file(tree_only || serialise ? "rules" : mode)));
  const Json urls = Json::parse(read_file(dir / "urls.json"));
  Json pages = Json::array();
  for (std::size_t i = 0; i < std::min(count, urls.size()); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page_%03zu.html", i);
    pages.push_back(Json{{"html", read_file(dir / name)}, {"url", urls[i]}});
  }
  gleanstack::parser::MarkupReader reader(rules);
  namespace html = gleanstack::parser::html;
  html::QueryContext ctx;
  std::vector<std::unique_ptr<html::Page>> trees;
  // An XPath query: it costs nothing beside the serialiser (a CSS one first indexes the page).
  const html::Query root = html::Query::xpath(ctx, "/html");
  std::size_t written = 0;
  if (serialise) {
    for (const Json& page : pages) {
      trees.push_back(
          std::make_unique<html::Page>(ctx, page["html"].get_ref<const std::string&>()));
    }
  }
  const double cpu = cpu_seconds();
  const double wall = wall_seconds();
  Json records;
  if (tree_only) {
    for (const Json& page : pages) {
      html::Page tree(ctx, page["html"].get_ref<const std::string&>());
    }
  } else if (serialise) {
    for (const auto& tree : trees) {
      written += tree->select(ctx, root, "outer_html", false).get_ref<const std::string&>().size();
    }
  } else {
    records = reader.parse(pages);
  }
  const double cpu_used = cpu_seconds() - cpu;
  const double wall_used = wall_seconds() - wall;
  if (!out.empty()) write_file(out, records.dump());
  std::cout << Json{{"pages", pages.size()},
                    {"cpu", cpu_used},
                    {"seconds", wall_used},
                    {"bytes", written}}
                   .dump()
            << std::endl;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Pins this process (and so its children) to one core of those it may use.
int pin_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int cpu = 0;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &set)) {
      cpu = c;
      break;
    }
  }
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
  return cpu;
}

struct Side {
  std::vector<double> cpu_ms, wall_ms;  // per page
  long rss_kb = 0;
  void add(const ChildResult& r) {
    const Json j = Json::parse(r.out);
    const double pages = j["pages"].get<double>();
    cpu_ms.push_back(1000 * j["cpu"].get<double>() / pages);
    wall_ms.push_back(1000 * j["seconds"].get<double>() / pages);
    rss_kb = std::max(rss_kb, r.maxrss_kb);
  }
};

std::vector<int> parse_batches(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) {
    if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 3;
  std::vector<int> batches = {50, 200, 800};
  int combinator_pages = 200;
  int chain_pages = 200;
  int outer_pages = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--same" && i + 2 < argc) {
      return Json::parse(read_file(argv[i + 1])) == Json::parse(read_file(argv[i + 2])) ? 0 : 1;
    }
    if (a == "--worker" && i + 4 < argc) {
      return worker(argv[i + 1], std::strtoul(argv[i + 2], nullptr, 10), argv[i + 3], argv[i + 4]);
    }
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--batches" && i + 1 < argc) batches = parse_batches(argv[++i]);
    if (a == "--pages" && i + 1 < argc) batches = {std::atoi(argv[++i])};
    if (a == "--combinator-pages" && i + 1 < argc) combinator_pages = std::atoi(argv[++i]);
    if (a == "--chain-pages" && i + 1 < argc) chain_pages = std::atoi(argv[++i]);
    if (a == "--outer-pages" && i + 1 < argc) outer_pages = std::atoi(argv[++i]);
    if (a == "--keep") keep = true;
  }
  if (batches.empty()) batches = {200};
  const int page_count = std::max({*std::max_element(batches.begin(), batches.end()),
                                   combinator_pages, chain_pages, outer_pages});
  const std::string script = std::string(GLEANSTACK_BENCH_DIR) + "/markup_reader_parsel.py";
  if (run_child({kPython, "-c", "import parsel"}).status != 0) {
    std::cerr << "python3-parsel is missing: run bench/markup_reader_setup.sh first\n";
    return 2;
  }

  char templ[] = "/tmp/gleanstack-markup-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = templ;
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> size(100 * 1024, 300 * 1024);
  Json urls = Json::array();
  std::size_t bytes = 0;
  for (int p = 0; p < page_count; ++p) {
    const std::string html = make_page(rng, p, size(rng));
    bytes += html.size();
    char name[32];
    std::snprintf(name, sizeof name, "page_%03d.html", p);
    write_file(dir / name, html);
    urls.push_back("https://shop.example.com/garden/list?page=" + std::to_string(p));
  }
  write_file(dir / "urls.json", urls.dump());
  write_file(dir / "rules.json", Json::parse(kRules).dump(2));
  write_file(dir / "combinator_rules.json", Json::parse(kCombinatorRules).dump(2));
  write_file(dir / "chain_rules.json", Json::parse(kChainRules).dump(2));
  write_file(dir / "outer_rules.json", Json::parse(kOuterRules).dump(2));
  const int cpu = pin_one_core();
  std::cout << page_count << " pages, " << bytes / 1024 / page_count
            << " KB on average, 8 rules (and 8 combinator rules, 8 chain rules, 2 outer_html "
               "rules); one core (cpu "
            << cpu << "), " << rounds << " alternating rounds per batch size\n";

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Batch {
    int pages;
    Side ours, parsel, tree;
    Side serialise;              // outer_html of each page's root alone (the "outer" batch)
    std::vector<double> ratios;  // parsel's processor time per page over ours, per round
  };
  // Rounds of one batch with the rules of `mode`; with `compare`, the first round's records of
  // both sides are kept and compared into `same`.
  auto run_batch = [&](int n, const std::string& mode, bool compare, bool& same) {
    Batch batch{n, {}, {}, {}, {}, {}};
    const fs::path rules = dir / rules_file(mode);
    for (int r = 0; r < rounds; ++r) {
      const std::string ours_out = compare && r == 0 ? (dir / "ours.json").string() : "";
      const std::string parsel_out = compare && r == 0 ? (dir / "parsel.json").string() : "";
      const ChildResult ours =
          run_child({self, "--worker", dir.string(), std::to_string(n), mode, ours_out});
      std::vector<std::string> py = {kPython, script, dir.string(), rules.string(),
                                     std::to_string(n)};
      if (!parsel_out.empty()) py.push_back(parsel_out);
      const ChildResult theirs = run_child(py);
      const ChildResult tree =
          run_child({self, "--worker", dir.string(), std::to_string(n), "tree", ""});
      if (ours.status != 0 || theirs.status != 0 || tree.status != 0) {
        std::cerr << "a side failed:\n" << ours.out << theirs.out << tree.out << "\n";
        std::exit(1);
      }
      batch.ours.add(ours);
      batch.parsel.add(theirs);
      batch.tree.add(tree);
      batch.ratios.push_back(batch.parsel.cpu_ms.back() / batch.ours.cpu_ms.back());
      if (mode == "outer") {
        const ChildResult whole =
            run_child({self, "--worker", dir.string(), std::to_string(n), "serialise", ""});
        if (whole.status != 0) {
          std::cerr << "the serialiser failed:\n" << whole.out << "\n";
          std::exit(1);
        }
        batch.serialise.add(whole);
        std::printf("%d pages, round %d: outer_html of the whole page %.2f ms/page\n", n, r + 1,
                    batch.serialise.cpu_ms.back());
      }
      std::printf(
          "%d pages%s, round %d: MarkupReader %.2f ms/page (%.2f elapsed), parsel %.2f ms/page "
          "(%.2f elapsed), tree build alone %.2f ms/page, ratio %.2fx\n",
          n, mode == "rules" ? "" : (" (" + mode + " rules)").c_str(), r + 1,
          batch.ours.cpu_ms.back(), batch.ours.wall_ms.back(), batch.parsel.cpu_ms.back(),
          batch.parsel.wall_ms.back(), batch.tree.cpu_ms.back(), batch.ratios.back());
    }
    if (compare) {
      // In a child: the records' memory would otherwise stay this process's high-water mark,
      // which the children it starts inherit in their peak resident set.
      same =
          run_child({self, "--same", (dir / "ours.json").string(), (dir / "parsel.json").string()})
              .status == 0;
    }
    return batch;
  };
  const int largest = *std::max_element(batches.begin(), batches.end());
  std::vector<Batch> results;
  bool same = true;
  for (const int n : batches) results.push_back(run_batch(n, "rules", n == largest, same));
  // Batches of the other tables: mode, pages, whether the records of both sides were equal.
  struct Extra {
    std::string mode;
    Batch batch;
    bool same = true;
  };
  std::vector<Extra> extras;
  for (const auto& [mode, pages] : {std::pair{std::string("combinators"), combinator_pages},
                                    std::pair{std::string("chains"), chain_pages},
                                    std::pair{std::string("outer"), outer_pages}}) {
    if (pages <= 0) continue;
    bool extra_same = true;
    // The two sides' serialisers write differently: the outer_html records are not compared.
    Batch b = run_batch(pages, mode, mode != "outer", extra_same);
    extras.push_back({mode, std::move(b), extra_same});
  }
  std::printf("records of both sides equal (%d pages): %s\n", largest, same ? "yes" : "NO");
  for (const Extra& e : extras) {
    if (e.mode == "outer") continue;
    std::printf("records of both sides equal (%d pages, %s rules): %s\n", e.batch.pages,
                e.mode.c_str(), e.same ? "yes" : "NO");
  }
  std::printf("processor time per page, medians (elapsed in brackets); peak memory\n");
  for (const Batch& b : results) {
    std::printf(
        "%4d pages: MarkupReader %.2f ms (%.2f) %.1f MB | parsel %.2f ms (%.2f) %.1f MB | tree "
        "build alone %.2f ms\n",
        b.pages, median(b.ours.cpu_ms), median(b.ours.wall_ms), b.ours.rss_kb / 1024.0,
        median(b.parsel.cpu_ms), median(b.parsel.wall_ms), b.parsel.rss_kb / 1024.0,
        median(b.tree.cpu_ms));
  }
  const Batch& first = results.front();
  const Batch& last = results.back();
  std::printf("MarkupReader time per page, %d pages over %d pages: %.2f\n", last.pages, first.pages,
              median(last.ours.cpu_ms) / median(first.ours.cpu_ms));
  for (const Batch& b : results) {
    std::printf(
        "%4d pages: ratio MarkupReader/parsel pages per second median %.2fx, min %.2fx; "
        "MarkupReader over tree build alone %.2f\n",
        b.pages, median(b.ratios), *std::min_element(b.ratios.begin(), b.ratios.end()),
        median(b.ours.cpu_ms) / median(b.tree.cpu_ms));
  }
  bool extras_same = true;
  for (const Extra& e : extras) {
    const Batch& b = e.batch;
    extras_same = extras_same && e.same;
    std::printf(
        "%4d pages, %s rules: MarkupReader %.2f ms (%.2f) %.1f MB | parsel %.2f ms (%.2f) "
        "%.1f MB | tree build alone %.2f ms; ratio MarkupReader/parsel median %.2fx, min %.2fx; "
        "MarkupReader over tree build alone %.2f\n",
        b.pages, e.mode.c_str(), median(b.ours.cpu_ms), median(b.ours.wall_ms),
        b.ours.rss_kb / 1024.0, median(b.parsel.cpu_ms), median(b.parsel.wall_ms),
        b.parsel.rss_kb / 1024.0, median(b.tree.cpu_ms), median(b.ratios),
        *std::min_element(b.ratios.begin(), b.ratios.end()),
        median(b.ours.cpu_ms) / median(b.tree.cpu_ms));
    if (e.mode == "outer") {
      std::printf(
          "%4d pages: outer_html of the whole page %.2f ms, tree build %.2f ms: serialiser over "
          "tree build %.2f\n",
          b.pages, median(b.serialise.cpu_ms), median(b.tree.cpu_ms),
          median(b.serialise.cpu_ms) / median(b.tree.cpu_ms));
    }
  }
  if (keep) {
    std::printf("pages kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return same && extras_same ? 0 : 1;
}

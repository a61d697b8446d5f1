// The page tree build (html::Page) on pages whose cost can grow faster than their size, each
// against a page of the same size without the trigger, at two sizes each:
//   late body: N nested <div>s, then "x<body a a b=1>" (a later <body> tag repeating an
//     attribute without a value); the control ends in "x<body a c b=1>", the same bytes in a
//     later <body> tag that repeats nothing. Depths 10,000 and 20,000.
//   stray-text table: "<table>" then "a<tr>" N times, every text moved before the table and
//     the texts joined into one node. 40,000 and 80,000 rows.
//   formatting elements: N unclosed "<b id=K>", each new one compared with those still open;
//     the control is N unclosed "<q id=K>", no formatting element. 10,000 and 20,000 tags.
//   attributes: one tag of N attributes, each checked against the ones before it; the control
//     is N / 100 tags of 100 attributes each. 50,000 and 100,000 attributes.
// Then plain nested <div>s of 25,000, 50,000 and 100,000 levels: each block start tag looks for
// an open <p> through all the open elements.
// Every measurement is a child process (this program run again) that builds the page's tree a
// few times (once for the formatting elements, the attributes and the nested <div>s); it
// reports processor time per build (page generation left out) and its peak resident set.
// Rounds alternate trigger and control; medians are printed, the ratio lines last.
//
//   bench_page_tree [--rounds N] [--builds N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "gleanstack/parser/html_tree.h"

namespace {

namespace html = gleanstack::parser::html;

std::string repeat(const std::string& piece, long n) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) out += piece;
  return out;
}

// The page of a kind at size `n`.
std::string make_page(const std::string& kind, long n) {
  if (kind == "late-body") return repeat("<div>", n) + "x<body a a b=1>";
  // The same bytes; nothing to repair.
  if (kind == "late-body-control") return repeat("<div>", n) + "x<body a c b=1>";
  if (kind == "stray-table") return "<table>" + repeat("a<tr>", n);
  // The same bytes, and one element more: the first <td> opens the <tbody> and the one row,
  // each later one closes the cell before it, and every text lands in a cell.
  if (kind == "stray-table-control") return "<table>" + repeat("<td>a", n);
  if (kind == "formatting" || kind == "formatting-control") {
    const std::string open = kind == "formatting" ? "<b id=" : "<q id=";
    std::string out;
    for (long i = 0; i < n; ++i) out += open + std::to_string(i) + ">";
    return out;
  }
  if (kind == "attributes" || kind == "attributes-control") {
    const bool one_tag = kind == "attributes";
    std::string out = "<p";
    for (long i = 0; i < n; ++i) {
      if (!one_tag && i > 0 && i % 100 == 0) out += "><p";
      out += " a" + std::to_string(i);
    }
    return out + ">";
  }
  if (kind == "nested") return repeat("<div>", n);
  throw std::invalid_argument("no page kind " + kind);
}

// In a child: builds the page's tree `builds` times; prints the page's bytes and the processor
// seconds per build.
int child(const std::string& kind, long n, int builds) {
  const std::string page = make_page(kind, n);
  html::QueryContext ctx;
  const double start = gleanstack::bench::cpu_seconds();
  for (int i = 0; i < builds; ++i) html::Page tree(ctx, page);
  const double per_build = (gleanstack::bench::cpu_seconds() - start) / builds;
  std::printf("%zu %.9f\n", page.size(), per_build);
  return 0;
}

struct Measure {
  std::size_t bytes = 0;
  double cpu_ms = 0;
  double rss_mb = 0;
};

// Runs this program as a child that measures one page.
Measure measure(const std::string& self, const std::string& kind, long n, int builds) {
  const gleanstack::bench::ChildResult child = gleanstack::bench::run_child(
      {self, "--child", kind, std::to_string(n), std::to_string(builds)});
  Measure m;
  double seconds = 0;
  if (child.status != 0 || std::sscanf(child.out.c_str(), "%zu %lf", &m.bytes, &seconds) != 2) {
    throw std::runtime_error("the child for " + kind + " " + std::to_string(n) + " failed");
  }
  m.cpu_ms = 1000 * seconds;
  m.rss_mb = static_cast<double>(child.maxrss_kb) / 1024;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rounds of one page: medians of time per build and of peak memory.
struct Side {
  std::string kind;
  long n = 0;
  std::size_t bytes = 0;
  std::vector<double> cpu_ms, rss_mb;
  void add(const Measure& m) {
    bytes = m.bytes;
    cpu_ms.push_back(m.cpu_ms);
    rss_mb.push_back(m.rss_mb);
  }
  double cpu() const { return median(cpu_ms); }
  double rss() const { return median(rss_mb); }
};

struct Pair {
  std::string title, unit;
  Side trigger, control;
  int builds = 0;  // builds per child; 0 for the command line's
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 3;
  int builds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--child" && i + 3 < argc) {
      return child(argv[i + 1], std::atol(argv[i + 2]), std::max(1, std::atoi(argv[i + 3])));
    }
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--builds" && i + 1 < argc) builds = std::max(1, std::atoi(argv[++i]));
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::printf(
      "tree build (html::Page), %d alternating rounds, %d builds per child (1 for the "
      "formatting elements, the attributes and the nested <div>s)\n",
      rounds, builds);

  std::vector<Pair> pairs;
  for (long n : {10000L, 20000L}) {
    pairs.push_back({"late body", "levels", {"late-body", n}, {"late-body-control", n}});
  }
  for (long n : {40000L, 80000L}) {
    pairs.push_back({"stray-text table", "rows", {"stray-table", n}, {"stray-table-control", n}});
  }
  // One build per child for these: a build takes seconds.
  for (long n : {10000L, 20000L}) {
    pairs.push_back(
        {"formatting elements", "tags", {"formatting", n}, {"formatting-control", n}, 1});
  }
  for (long n : {50000L, 100000L}) {
    pairs.push_back({"attributes", "attributes", {"attributes", n}, {"attributes-control", n}, 1});
  }
  for (Pair& p : pairs) {
    const int per_child = p.builds > 0 ? p.builds : builds;
    for (int r = 0; r < rounds; ++r) {
      p.trigger.add(measure(self, p.trigger.kind, p.trigger.n, per_child));
      p.control.add(measure(self, p.control.kind, p.control.n, per_child));
      std::printf("%s, %ld %s, round %d: trigger %.2f ms %.1f MB, control %.2f ms %.1f MB\n",
                  p.title.c_str(), p.trigger.n, p.unit.c_str(), r + 1, p.trigger.cpu_ms.back(),
                  p.trigger.rss_mb.back(), p.control.cpu_ms.back(), p.control.rss_mb.back());
    }
  }
  // One build per child: a build of these takes a second or more.
  std::vector<Side> depths;
  for (long n : {25000L, 50000L, 100000L}) {
    Side s{"nested", n};
    for (int r = 0; r < rounds; ++r) {
      s.add(measure(self, s.kind, n, 1));
      std::printf("nested <div>s, %ld levels, round %d: %.2f ms %.1f MB\n", n, r + 1,
                  s.cpu_ms.back(), s.rss_mb.back());
    }
    depths.push_back(std::move(s));
  }

  std::printf("medians: processor time per build, peak memory of the child\n");
  for (const Pair& p : pairs) {
    std::printf(
        "%s, %ld %s: trigger %.2f ms %.1f MB (%zu bytes) | control %.2f ms %.1f MB "
        "(%zu bytes)\n",
        p.title.c_str(), p.trigger.n, p.unit.c_str(), p.trigger.cpu(), p.trigger.rss(),
        p.trigger.bytes, p.control.cpu(), p.control.rss(), p.control.bytes);
  }
  for (const Side& s : depths) {
    std::printf("nested <div>s, %ld levels: %.2f ms %.1f MB (%zu bytes)\n", s.n, s.cpu(), s.rss(),
                s.bytes);
  }
  for (const Pair& p : pairs) {
    std::printf("%s, %ld %s: trigger / control: time %.2f, memory %.2f\n", p.title.c_str(),
                p.trigger.n, p.unit.c_str(), p.trigger.cpu() / p.control.cpu(),
                p.trigger.rss() / p.control.rss());
  }
  // Pairs come two sizes to a kind, the larger twice the smaller: about 2 when linear, about 4
  // when the cost goes with the square of the size. The late body pages carry the cost of depth
  // (below) on both of their sides.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const Pair& small = pairs[i];
    const Pair& large = pairs[i + 1];
    std::printf(
        "%s, %ld over %ld %s: trigger time %.2f, memory %.2f; control time %.2f, "
        "memory %.2f\n",
        small.title.c_str(), large.trigger.n, small.trigger.n, small.unit.c_str(),
        large.trigger.cpu() / small.trigger.cpu(), large.trigger.rss() / small.trigger.rss(),
        large.control.cpu() / small.control.cpu(), large.control.rss() / small.control.rss());
  }
  // Each depth twice the one before: about 4 when the cost goes with the square of the depth.
  for (std::size_t i = 1; i < depths.size(); ++i) {
    std::printf("nested <div>s, %ld over %ld levels: time %.2f, memory %.2f\n", depths[i].n,
                depths[i - 1].n, depths[i].cpu() / depths[i - 1].cpu(),
                depths[i].rss() / depths[i - 1].rss());
  }
  return 0;
}

// The page tree against Chromium's own parser: each page is parsed by DOMParser (so without
// scripting, as ours) and by build_document, both trees are dumped the same way, and they are
// equal; so are the serialised nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/markup_reader.h"
#include "gleanstack/parser/page_arena.h"
#include "gleanstack/parser/tree_builder.h"
#include "tests/parser/page_tree_pages.h"
#include "tests/parser/page_tree_rows.h"
#include "tests/parser/serialisation_rows.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"

namespace gleanstack::parser {
namespace {

using testing::dump_tree;
using testing::escaped;

// `s` as a C++ string literal, for pasting a tree into a table.
std::string literal(const std::string& s) {
  std::string out = "\"";
  bool after_hex = false;
  // Bytes are taken as unsigned, so those from 0x80 up fail the range test and are escaped one by
  // one instead of comparing as negative.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      after_hex = true;
      continue;
    }
    // A hex escape has no length limit in C++. A newline followed by "b" is written `\x0A" "b`,
    // two adjacent literals that the compiler joins.
    if (after_hex && std::isxdigit(c)) out += "\" \"";  // the escape would take the digit
    after_hex = false;
    if (c == '"' || c == '\\') out += '\\';
    out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

// Pages reach Chromium through a local server: a test stores a batch of them, a script in the open
// page fetches it, parses each with DOMParser and returns the results as one JSON string. The same
// pages then go through build_document for comparison.
class PageTreeBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    // The script runs inside this page, so its relative `/batch/N` addresses resolve to this
    // server under the same origin.
    server_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>trees</title>", "text/html; charset=utf-8");
    });
    server_.server().Get(R"(/batch/(\d+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           const std::size_t n = std::stoul(req.matches[1].str());
                           // The handler runs on a server thread while the test thread may be
                           // adding batches.
                           const std::lock_guard<std::mutex> lock(mutex_);
                           if (n < batches_.size()) {
                             res.set_content(batches_[n], "application/octet-stream");
                           } else {
                             res.status = 404;
                           }
                         });
    // Routes are in place before the server starts, and the server runs before the browser is sent
    // to it.
    server_.start();
    driver_ = std::make_unique<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    driver_->start();
    driver_->goto_url(server_.url("/"), "load");
  }
  void TearDown() override {
    // `driver_` is still null if SetUp ended before creating it.
    if (driver_) driver_->close();
    server_.stop();
  }

  // What `per_page` (a script function of the document and the page's index) answers for each
  // page as DOMParser parses it, in order.
  Json browser_results(const std::vector<std::string>& pages, const std::string& per_page,
                       const std::string& script = testing::kBrowserTreeScript) {
    Json results = Json::array();
    // Bounds the size of one response and of one returned string; 4000 pages go in ten rounds.
    constexpr std::size_t kBatch = 400;
    for (std::size_t start = 0; start < pages.size(); start += kBatch) {
      // Each page as a 4-byte little-endian length and its bytes.
      std::string body;
      for (std::size_t k = start; k < std::min(pages.size(), start + kBatch); ++k) {
        const auto size = static_cast<std::uint32_t>(pages[k].size());
        // Lowest byte first, as the script reads it: a page of 300 bytes, 0x12C, starts with 2C 01
        // 00 00.
        for (int b = 0; b < 4; ++b) body.push_back(static_cast<char>((size >> (8 * b)) & 0xFF));
        body += pages[k];
      }
      std::size_t n;
      {
        // Batches are only ever appended, so index `n` stays valid. The lock must be released
        // before the script runs, because the handler answering its fetch takes the same mutex.
        const std::lock_guard<std::mutex> lock(mutex_);
        n = batches_.size();
        batches_.push_back(std::move(body));
      }
      // `script` comes first so that `perPage` can use what it defines. Pages are cut out as bytes
      // and decoded afterwards, since the stored lengths are in bytes. The index handed to
      // `perPage` counts over all batches: the sixth page of the second batch gets 400 + 5 = 405.
      const std::string call = "(() => {\n" + script + "const perPage = " + per_page +
                               ";\nreturn fetch('/batch/" + std::to_string(n) +
                               R"JS(').then(r => r.arrayBuffer()).then(buffer => {
  const bytes = new Uint8Array(buffer);
  const decoder = new TextDecoder('utf-8');
  const parser = new DOMParser();
  const results = [];
  for (let at = 0; at < bytes.length;) {
    const size = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24;
    const text = decoder.decode(bytes.subarray(at + 4, at + 4 + size));
    results.push(perPage(parser.parseFromString(text, 'text/html'), )JS" +
                               std::to_string(start) + R"JS( + results.length));
    at += 4 + size;
  }
  return JSON.stringify(results);
});
})())JS";
      for (Json& r : parse_json_lenient(driver_->eval_js(call).get<std::string>())) {
        results.push_back(std::move(r));
      }
    }
    // ASSERT cannot be used in a function that returns a value, so callers check the size again
    // before indexing.
    EXPECT_EQ(results.size(), pages.size());
    return results;
  }

  // Chromium's tree of each page, in order.
  std::vector<std::string> browser_trees(const std::vector<std::string>& pages) {
    std::vector<std::string> trees;
    for (const Json& tree : browser_results(pages, "doc => dumpTree(doc)")) {
      trees.push_back(tree.get<std::string>());
    }
    return trees;
  }

  std::string ours(const std::string& html) {
    return dump_tree(html::build_document(html, {}, arena_));
  }

  // Guards `batches_`, which the test thread and the server's handler share.
  std::mutex mutex_;
  std::vector<std::string> batches_;        // the bodies served as /batch/N
  gleanstack::testing::TestServer server_;  // after what it serves, so it stops before they go
  std::unique_ptr<browser::DevtoolsDriver> driver_;
  // One arena takes every document a test builds; nothing in this fixture frees them one by one.
  html::PageArena arena_;
};

// The table's trees are Chromium's, and ours.
TEST_F(PageTreeBrowser, NamedPagesGiveTheTablesTree) {
  const std::vector<testing::TreeRow> rows = testing::browser_tree_rows();
  std::vector<std::string> pages;
  for (const auto& row : rows) pages.push_back(row.html);
  const std::vector<std::string> trees = browser_trees(pages);
  // Stops here on a mismatch, as the loop indexes both lists together.
  ASSERT_EQ(trees.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + ": " + escaped(rows[i].html));
    // Chromium is the reference for both checks. If only the table is out of date, this one fails
    // alone and prints the tree in a form that can be pasted into the row.
    EXPECT_EQ(trees[i], rows[i].tree) << "Chromium's tree: " << literal(trees[i]);
    EXPECT_EQ(ours(rows[i].html), trees[i]);
  }
}

// The table's serialised nodes are Chromium's, and ours.
TEST_F(PageTreeBrowser, NamedNodesSerialiseAsTheTableSays) {
  const std::vector<testing::SerialisationRow> rows = testing::serialisation_rows();
  std::vector<std::string> pages;
  Json rules = Json::array();
  for (const auto& row : rows) {
    pages.push_back(row.html);
    // Three values make a JSON array, which the script spreads into the arguments after `doc`.
    rules.push_back({row.engine, row.query, row.attr});
  }
  // The rules are written into the script whole for each batch, which works because `i` counts
  // over all pages. The script given here takes the place of the default tree script.
  const Json values = browser_results(
      pages, "(doc, i) => serialisedValue(doc, ...rules[i])",
      std::string(testing::kSerialisedValueScript) + "const rules = " + rules.dump() + ";\n");
  ASSERT_EQ(values.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + ": " + escaped(rows[i].html));
    // The value is dumped as JSON, so null and the text "null" look different in the message.
    EXPECT_EQ(values[i], rows[i].value) << "Chromium's value: " << literal(values[i].dump());
    EXPECT_EQ(testing::rule_value(rows[i]), values[i]);
  }
}

// On generated pages the tree is Chromium's, and so is outer_html of the root element.
TEST_F(PageTreeBrowser, GeneratedPagesGiveChromiumsTreeAndSerialisation) {
  constexpr unsigned kPages = 4000;
  std::vector<std::string> pages;
  // Seeds start at 1, so "page N" in a failure is the page of seed N and can be generated again
  // alone.
  for (unsigned seed = 1; seed <= kPages; ++seed)
    pages.push_back(testing::PageGenerator(seed).page());
  const Json results = browser_results(
      pages, "doc => [dumpTree(doc), doc.documentElement ? doc.documentElement.outerHTML : null]");
  ASSERT_EQ(results.size(), pages.size());
  int compared = 0;
  int failures = 0;
  // Ten failures end the loop to keep the log readable. Stopping early can leave `compared` too
  // low, so the final check may fail as well.
  for (std::size_t i = 0; i < pages.size() && failures < 10; ++i) {
    xmlDoc* doc = html::build_document(pages[i], {}, arena_);
    if (doc == nullptr) continue;  // a blank page has no tree here
    ++compared;
    const std::string tree = dump_tree(doc);
    const std::string& browser_tree = results[i][0].get_ref<const std::string&>();
    if (tree != browser_tree) {
      ++failures;
      ADD_FAILURE() << "page " << i + 1 << ": " << escaped(pages[i])
                    << "\n  ours:     " << escaped(tree)
                    << "\n  Chromium: " << escaped(browser_tree);
      // A wrong tree would usually serialise wrongly too, so the page is reported once.
      continue;
    }
    // Starts again from the page's text and not from `doc`, so this covers the reader's own path
    // from HTML to value.
    const Json outer = MarkupReader::_extract_by_css(pages[i], "html", "outer_html");
    if (outer != results[i][1]) {
      ++failures;
      ADD_FAILURE() << "page " << i + 1 << ": " << escaped(pages[i])
                    << "\n  ours:     " << escaped(outer.dump())
                    << "\n  Chromium: " << escaped(results[i][1].dump());
    }
  }
  // Keeps the test from passing by skipping pages: at most 99 of the 4000 may be blank.
  EXPECT_GT(compared, 3900);
}

}  // namespace
}  // namespace gleanstack::parser

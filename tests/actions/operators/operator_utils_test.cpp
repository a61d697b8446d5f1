/*
 * Pins the rules the operators share for reading loose parameters and page answers: text filters,
 * host checks, link resolution, limits and list shapes. The filter parser's two results, a list of
 * substrings and an optional regex, are fed straight into the URL check. The other helpers are
 * tested alone, mostly through tables of input and expected value, and no browser is attached.
 */
#include "gleanstack/actions/operators/operator_utils.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

TEST(OperatorUtils, RequireSubstringForms) {
  auto [none, no_re] = parse_require_substring(nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(no_re);
  auto [empty, empty_re] = parse_require_substring("");
  EXPECT_TRUE(empty.empty());
  // Split on a single bar, trimmed, and the blank piece between the two bars dropped, which leaves
  // three parts.
  auto [parts, re] = parse_require_substring("item| /dp/ ||sku");
  EXPECT_EQ(parts, (std::vector<std::string>{"item", "/dp/", "sku"}));
  EXPECT_FALSE(re);
  // The regex: prefix turns the rest into a pattern, and the substring list then stays empty.
  auto [rparts, regex] = parse_require_substring("regex:/item/\\d+");
  EXPECT_TRUE(rparts.empty());
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(regex);
  EXPECT_TRUE(regex->contains("https://x/item/12"));
}

TEST(OperatorUtils, AcceptUrlTable) {
  struct Case {
    const char* url;
    const char* base_host;
    bool same_host_only;
    const char* mode;
    const char* require;
    bool expected;
  };
  // In registrable mode two subdomains of one domain match, and co.uk counts as a suffix, so two
  // names directly under it are different sites. Prefix mode accepts the base host's subdomains
  // but not its parent. With same_host_only false the mode does not matter. Of several substrings
  // one match is enough.
  const Case cases[] = {
      {"https://item.jd.com/1.html", "search.jd.com", true, "registrable", nullptr, true},
      {"https://item.jd.com/1.html", "search.jd.com", true, "exact", nullptr, false},
      {"https://search.jd.com/x", "search.jd.com", true, "exact", nullptr, true},
      {"https://a.search.jd.com/x", "search.jd.com", true, "prefix", nullptr, true},
      {"https://jd.com/x", "search.jd.com", true, "prefix", nullptr, false},
      {"https://other.com/x", "search.jd.com", true, "registrable", nullptr, false},
      {"https://other.com/x", "search.jd.com", false, "exact", nullptr, true},
      {"https://x.example.co.uk/a", "y.example.co.uk", true, "registrable", nullptr, true},
      {"https://a.co.uk/a", "b.co.uk", true, "registrable", nullptr, false},
      {"https://jd.com/item/1", "jd.com", true, "registrable", "a|item", true},
      {"https://jd.com/list/1", "jd.com", true, "registrable", "list|item", true},
      {"https://jd.com/list/1", "jd.com", true, "registrable", "sku|item", false},
      {"https://jd.com/item/12", "jd.com", false, "registrable", "regex:item/\\d+$", true},
      {"https://jd.com/item/x", "jd.com", false, "registrable", "regex:item/\\d+$", false},
      {"http://127.0.0.1:8080/p", "127.0.0.1", true, "registrable", nullptr, true},
  };
  for (const auto& c : cases) {
    // Both branches build a Json, so a null pointer becomes JSON null and never reaches the string
    // constructor.
    auto [subs, re] = parse_require_substring(c.require ? Json(c.require) : Json(nullptr));
    EXPECT_EQ(accept_url(c.url, c.base_host, c.same_host_only, c.mode, subs, re), c.expected)
        << c.url << " " << c.mode << " " << (c.require ? c.require : "");
  }
}

TEST(OperatorUtils, StartLineAndBaseWithoutBrowser) {
  gleanstack::testing::LogCapture logs;
  log_operator_start("op_collect_links", Json{{"mode", "链接"}});
  // Non-ASCII text is logged as it is, not as escape sequences.
  EXPECT_TRUE(logs.contains("[op_collect_links] start params={\"mode\": \"链接\"}"));
  ExecContext ctx;
  EXPECT_EQ(get_base_url_and_host(ctx), (std::pair<std::string, std::string>{"", ""}));
}

TEST(OperatorUtils, ResolveLinkTable) {
  const std::string base = "https://shop.example.com/list/page.html?p=1";
  struct Case {
    std::string base;
    const char* link;
    std::optional<std::string> expected;
  };
  // A relative link replaces page.html, .. climbs out of /list/, // borrows the base's scheme, and
  // a bare query keeps the path but replaces p=1.
  const Case cases[] = {
      {base, "item/2", "https://shop.example.com/list/item/2"},
      {base, "../item/1", "https://shop.example.com/item/1"},
      {base, "//cdn.example.org/x", "https://cdn.example.org/x"},
      {base, "?p=2", "https://shop.example.com/list/page.html?p=2"},
      {base, "HTTP://Other.ORG/./A", "HTTP://Other.ORG/./A"},  // absolute: unchanged
      {base, "javascript:void(0)", "javascript:void(0)"},
      {base, "//[::1/x", std::nullopt},  // an unclosed host bracket does not resolve
      {base, "http://[::1", std::nullopt},
      {"", "item/2", "item/2"},  // no base: links stay as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_link(c.base, c.link), c.expected) << c.base << " + " << c.link;
  }
}

TEST(OperatorUtils, LimitReachedTable) {
  struct Case {
    std::size_t count;
    Json max_items;
    bool expected;
  };
  // Null, 0 and empty text mean no limit, but the text 0 is not empty and reads as a limit of 0,
  // which 1 already reaches. Fractions are cut, so 2.9 acts as 2, and true acts as 1.
  const Case cases[] = {
      {100, nullptr, false}, {100, 0, false}, {100, "", false}, {1, 2, false},
      {2, 2, true},          {2, "2", true},  {2, " 2 ", true}, {1, 2.9, false},
      {2, 2.9, true},        {1, -1, true},   {1, "0", true},   {1, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limit_reached(c.count, c.max_items), c.expected) << c.count << " " << c.max_items;
  }
  EXPECT_THROW(limit_reached(1, "three"), ValueError);
  EXPECT_THROW(limit_reached(1, Json::array({3})), TypeError);
}

TEST(OperatorUtils, ParameterAndAnswerShapes) {
  using Texts = std::vector<std::string>;
  // Emptiness is tested before trimming: the empty text is dropped, while the single space passes
  // and is trimmed to an empty entry.
  EXPECT_EQ(clean_text_list(Json::array({" data-sku ", "", 5, nullptr, "b", " "})),
            (Texts{"data-sku", "b", ""}));
  // Strings iterate by character and maps by key; values that cannot be iterated throw below.
  EXPECT_EQ(clean_text_list("ab"), (Texts{"a", "b"}));
  EXPECT_EQ(clean_text_list(Json{{"k", 1}}), (Texts{"k"}));
  for (const Json& bad : {Json(nullptr), Json(3), Json(true)}) {
    EXPECT_THROW(clean_text_list(bad), TypeError) << bad;
  }

  // An empty href falls through to url, but the non-text href 5 does not, so that entry yields
  // nothing.
  EXPECT_EQ(link_texts(Json::array({" /a ",
                                    "",
                                    "  ",
                                    {{"href", " /b "}},
                                    {{"href", ""}, {"url", "/c"}},
                                    {{"url", 5}},
                                    {{"href", 5}, {"url", "/not-taken"}},
                                    7,
                                    nullptr,
                                    Json::array({"/nested"})})),
            (Texts{"/a", "/b", "/c"}));

  for (const Json& falsy :
       {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
    EXPECT_EQ(answer_list(falsy), Json::array()) << falsy;
  }
  // A truthy value that is not a list is wrapped as a single entry.
  EXPECT_EQ(answer_list("x"), Json::array({"x"}));
  EXPECT_EQ(answer_list(Json{{"a", 1}}), Json::array({{{"a", 1}}}));
  EXPECT_EQ(answer_list(Json::array({1, 2})), Json::array({1, 2}));

  EXPECT_EQ(text_or_none(nullptr, "attr"), std::nullopt);
  EXPECT_EQ(text_or_none("href", "attr"), "href");
  // Caught by hand because EXPECT_THROW does not check the message, which names the argument and
  // the type received.
  try {
    text_or_none(5, "attr");
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "argument 'attr' must be str or None, not int");
  }
}

}  // namespace
}  // namespace gleanstack::actions

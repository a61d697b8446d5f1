// Structured-record detection, selector-like keys and field collection.
#include "gleanstack/parser/record_detection.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"

namespace gleanstack::parser {
namespace {

// Pins down how the first record decides between structured data and a page snapshot: by its field
// names and by the length of its "html" value. The log line is part of the expected result, since
// it lists the fields that are not metadata.
TEST(RecordDetection, StructuredOrHtmlSnapshot) {
  // The two lengths sit on either side of the cutoff: a titled record with 5000 characters of
  // "html" still counts as structured, one with 5001 does not.
  const std::string long_html(5001, 'x');
  const std::string edge_html(5000, 'x');
  struct Case {
    Json pages;
    bool structured;
    // Null leaves the wording unchecked, but the case must still log exactly one info line.
    const char* log;
  };
  // The html value of "中" plus 4999 x is 5000 characters but 5002 bytes in UTF-8; it stays
  // structured, so the limit counts characters. A "title" in the second record does not help when
  // the first has just "foo".
  const std::vector<Case> cases = {
      {Json::parse(R"([{"title": "a"}])"), true, "检测到结构化数据，字段：['title']"},
      {Json::array({{{"title", "a"}, {"html", long_html}}}), false,
       "检测到 HTML 快照，字段：['title']"},
      {Json::array({{{"title", "a"}, {"html", edge_html}}}), true, nullptr},
      {Json::array({{{"title", "a"}, {"html", "中" + std::string(4999, 'x')}}}), true, nullptr},
      {Json::parse(
           R"([{"url": 1, "html": "<p>", "dom": 1, "screenshot": 1, "index": 1, "href": 1}])"),
       false, "检测到 HTML 快照，字段：[]"},
      {Json::parse(R"([{"Title": "a"}])"), false, nullptr},
      {Json::parse(R"([{"platform": "x"}])"), true, nullptr},
      {Json::parse(R"([{".title": "x"}])"), true, nullptr},
      {Json::parse(R"([{"[data-sku]": "x"}])"), true, nullptr},
      {Json::parse(R"([{"div>span": "x"}])"), true, nullptr},
      {Json::parse(R"([{".name": "x"}])"), true, nullptr},
      {Json::parse(R"([{"#id": "x"}])"), true, nullptr},
      {Json::parse(R"([{"]x": "x"}])"), false, nullptr},
      {Json::parse(R"([{".": "x"}])"), true, nullptr},
      {Json::parse(R"([{"foo": 1}, {"title": 2}])"), false, nullptr},
      {Json::parse(R"([{"zeta": 1, "price": 2, "alpha": 3}])"), true,
       "检测到结构化数据，字段：['alpha', 'price', 'zeta']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages.dump().substr(0, 120));
    // A fresh capture for each case, so the count below covers this one call.
    gleanstack::testing::LogCapture log;
    EXPECT_EQ(is_structured_data(c.pages), c.structured);
    const auto lines = log.texts("info");
    ASSERT_EQ(lines.size(), 1u);
    if (c.log != nullptr) {
      EXPECT_EQ(lines[0], std::string("[StructuredDataParser] ") + c.log);
    }
  }
  gleanstack::testing::LogCapture log;
  // An empty list is no structured data and, unlike the cases above, logs nothing.
  EXPECT_FALSE(is_structured_data(Json::array()));
  EXPECT_TRUE(log.texts().empty());
  EXPECT_THROW(is_structured_data(Json::object()), TypeError);
  // A null first record and a numeric "html" both raise TypeError rather than count as
  // unstructured.
  EXPECT_THROW(is_structured_data(Json::array({nullptr})), TypeError);
  EXPECT_THROW(is_structured_data(Json::array({{{"title", "a"}, {"html", 7}}})), TypeError);
}

// Adaptation has its own key test, separate from the structured one: "]x" needs adapting though it
// is not structured, while "." is structured and needs none.
TEST(RecordDetection, AdaptationNeedAndFieldCollection) {
  for (const char* first : {R"({"]x": 1})", R"({".x": 1})", R"({"a": 1, "img[src]": 2})",
                            R"({"h2 > a": 1})", R"({"#p": 1})"}) {
    EXPECT_TRUE(needs_field_adaptation(Json::array({Json::parse(first)}))) << first;
  }
  for (const char* first : {R"({".": 1})", R"({"a.b.c": 1})", R"({"title": 1})", R"({})"}) {
    EXPECT_FALSE(needs_field_adaptation(Json::array({Json::parse(first)}))) << first;
  }
  // The selector-like key is in the second record, and the first alone decides.
  EXPECT_FALSE(needs_field_adaptation(Json::parse(R"([{"title": 1}, {".x": 2}])")));
  EXPECT_FALSE(needs_field_adaptation(Json::array()));
  EXPECT_THROW(needs_field_adaptation(nullptr), TypeError);
  EXPECT_THROW(needs_field_adaptation(Json::array({"x"})), TypeError);

  // Elements that are not objects are skipped here, and the names of the rest are merged into one
  // sorted set.
  EXPECT_EQ(
      collect_all_fields(Json::parse(R"([{"a": 1, "b": 2}, "text", null, {"b": 3, "c": 4}])")),
      (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(collect_all_fields(Json::array()).empty());
  EXPECT_THROW(collect_all_fields("x"), TypeError);
}

}  // namespace
}  // namespace gleanstack::parser

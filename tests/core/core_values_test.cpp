#include <gtest/gtest.h>

#include "gleanstack/core/json.h"
#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack {
namespace {

TEST(Truthy, FollowsTheDynamicLanguage) {
  struct Case {
    Json value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, false},        {false, false},          {true, true},
      {0, false},              {0.0, false},            {-1, true},
      {0.5, true},             {"", false},             {"false", true},
      {"0", true},             {Json::array(), false},  {Json::array({0}), true},
      {Json::object(), false}, {Json{{"k", nullptr}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}

TEST(TextForm, PlainAndQuotedForms) {
  struct Case {
    Json value;
    std::string text;
    std::string repr;
  };
  const std::vector<Case> cases = {
      {nullptr, "None", "None"},
      {true, "True", "True"},
      {false, "False", "False"},
      {42, "42", "42"},
      {-7, "-7", "-7"},
      {1.0, "1.0", "1.0"},
      {0.1, "0.1", "0.1"},
      {1e16, "1e+16", "1e+16"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {0.0001, "0.0001", "0.0001"},
      {1.5e-5, "1.5e-05", "1.5e-05"},
      {"abc", "abc", "'abc'"},
      {"it's", "it's", "\"it's\""},
      {"a\nb", "a\nb", "'a\\nb'"},
      {"价格", "价格", "'价格'"},
      {Json::array({"a", 1}), "['a', 1]", "['a', 1]"},
      {Json{{"k", "v"}}, "{'k': 'v'}", "{'k': 'v'}"},
      {Json{{"k", Json::array({nullptr, true, Json{{"n", 1.5}}})}},
       "{'k': [None, True, {'n': 1.5}]}", "{'k': [None, True, {'n': 1.5}]}"},
      {Json::array({"商品"}), "['商品']", "['商品']"},
      {Json::array({"\x01"}), "['\\x01']", "['\\x01']"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.value), c.text) << c.value.dump();
    EXPECT_EQ(repr_form(c.value), c.repr) << c.value.dump();
  }
}

TEST(TextForm, ScriptEscapesOutsideTheBasicPlane) {
  const std::string tag = "a\xF3\xA0\x80\x81";  // U+E0001, a format character
  EXPECT_EQ(quoted_text(tag), "'a\\U000e0001'");
  EXPECT_EQ(quoted_text(tag, /*script_escapes=*/true), "'a\\udb40\\udc01'");
  EXPECT_EQ(quoted_text("😀 价", true), "'😀 价'");  // printable characters stay
}

TEST(JsonText, DefaultFormOfTheDynamicLanguage) {
  const Json v = {{"name", "价格"}, {"list", {1, 2.5, nullptr, true}}, {"emoji", "😀"},
                  {"ctl", "a\"b\\c\n\x01"}};
  EXPECT_EQ(json_text(v),
            "{\"name\": \"\\u4ef7\\u683c\", \"list\": [1, 2.5, null, true], "
            "\"emoji\": \"\\ud83d\\ude00\", \"ctl\": \"a\\\"b\\\\c\\n\\u0001\"}");
  EXPECT_EQ(json_text(v, false),
            "{\"name\": \"价格\", \"list\": [1, 2.5, null, true], \"emoji\": \"😀\", "
            "\"ctl\": \"a\\\"b\\\\c\\n\\u0001\"}");
  EXPECT_EQ(json_text(Json{{"a", Json::array({1})}, {"b", Json::object()}}, false, 2),
            "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(json_text(Json::array()), "[]");
  EXPECT_EQ(json_text(1.0), "1.0");
  EXPECT_EQ(json_text("\x7f"), "\"\\u007f\"");
  EXPECT_EQ(json_text("\x7f", false), "\"\x7f\"");
}

TEST(LenientJson, LoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(parse_json_lenient(R"("a\ud800b")").get<std::string>(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(parse_json_lenient(R"("\udc00")").get<std::string>(), "\xEF\xBF\xBD");
  EXPECT_EQ(parse_json_lenient(R"("\ud83d\ude00")").get<std::string>(), "😀");
  EXPECT_EQ(parse_json_lenient(R"({"k\"\ud800": 1})").begin().key(), "k\"\xEF\xBF\xBD");
  EXPECT_EQ(parse_json_lenient("\"\xff\"").get<std::string>(), "\xEF\xBF\xBD");
  EXPECT_THROW(parse_json_lenient("{bad"), JsonDecodeError);
  EXPECT_FALSE(try_parse_json("").has_value());
  // Key order is kept.
  EXPECT_EQ(parse_json_lenient(R"({"z": 1, "a": 2})").dump(), R"({"z":1,"a":2})");
}

TEST(LenientJson, DeepNestingAndHugeNumbersAreDecodeErrors) {
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Far too deep for any recursion over the value: refused before a value exists.
  for (const std::string& deep :
       {nested(100000, "[", "]"), nested(100000, "{\"a\": ", "}"), std::string(100000, '[')}) {
    EXPECT_THROW(parse_json_lenient(deep), JsonDecodeError);
    EXPECT_FALSE(try_parse_json(deep).has_value());
  }
  EXPECT_THROW(parse_json_lenient(nested(1001, "[", "]")), JsonDecodeError);
  // The bound itself is fine, and so are brackets inside texts.
  const Json deepest = parse_json_lenient(nested(1000, "[", "]"));
  const Json copy = deepest;
  EXPECT_EQ(json_text(copy).size(), 2001u);
  const std::string brackets = "\"\\\"" + std::string(100000, '[') + "\"";
  EXPECT_EQ(parse_json_lenient(brackets).get_ref<const std::string&>().size(), 100001u);

  for (const char* huge : {"1e400", "-1e400", "[1.5e999]"}) {
    SCOPED_TRACE(huge);
    EXPECT_THROW(parse_json_lenient(huge), JsonDecodeError);
    EXPECT_FALSE(try_parse_json(huge).has_value());
  }
  EXPECT_EQ(parse_json_lenient("1e300").get<double>(), 1e300);
}

TEST(IntegerConversion, GeneralAndNumbersOnly) {
  EXPECT_EQ(to_int(5), 5);
  EXPECT_EQ(to_int(true), 1);
  EXPECT_EQ(to_int(-2.9), -2);
  EXPECT_EQ(to_int(" 42 "), 42);
  EXPECT_EQ(to_int("-7"), -7);
  EXPECT_EQ(to_int("1_000"), 1000);
  EXPECT_THROW(to_int("4.5"), ValueError);
  EXPECT_THROW(to_int("abc"), ValueError);
  EXPECT_THROW(to_int(""), ValueError);
  EXPECT_THROW(to_int(Json::array()), TypeError);
  EXPECT_THROW(to_int(nullptr), TypeError);
  try {
    to_int("x1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x1'");
  }

  EXPECT_EQ(int_arg(3.99, "n"), 3);
  EXPECT_EQ(int_arg(8000, "n"), 8000);
  try {
    int_arg("5", "timeout_ms");
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "argument 'timeout_ms' must be int, not str");
  }
}

TEST(ArgumentChecks, NameTheArgumentAndKinds) {
  EXPECT_EQ(require_text("x", "url"), "x");
  try {
    require_text(nullptr, "url");
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "argument 'url' must be str, not NoneType");
  }
  EXPECT_THROW(require_list(Json::object(), "items"), TypeError);
  EXPECT_THROW(require_map(Json::array(), "params"), TypeError);
}

TEST(CodePoints, CutsNeverSplitSequences) {
  EXPECT_EQ(char_count("a价格😀"), 4u);
  EXPECT_EQ(cut_chars("a价格😀", 2), "a价");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  EXPECT_EQ(cut_chars("abc", 0), "");
  EXPECT_EQ(slice_chars("a价格😀b", 1, 4), "价格😀");
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(strip(" \t\u3000 价 \n"), "价");
  EXPECT_EQ(strip("   "), "");
}

TEST(EscapeControls, ControlCharactersBecomeEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"http://a.example/x.jpg", "http://a.example/x.jpg"},
      {std::string("a\0b", 3), "a\\0b"},
      {"a\x1b[31mb", "a\\x1b[31mb"},
      {"\t\n\r\x01\x7f", "\\t\\n\\r\\x01\\x7f"},
      {"c1 \xc2\x85 \xc2\x9f, not \xc2\xa0", "c1 \\x85 \\x9f, not \xc2\xa0"},
      {"价格 \\x00 stays", "价格 \\x00 stays"},
      {"bad \xff\xc2", "bad \xff\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escape_controls(c.text), c.shown);
  }
}

TEST(FormatNamed, FillsFieldsAndUndoublesBraces) {
  EXPECT_EQ(format_named("需求：{what}\n[{{\"k\":1}}]", {{"what", "{x} 价"}}),
            "需求：{x} 价\n[{\"k\":1}]");
  EXPECT_EQ(format_named("{a}{b}{a}", {{"a", "1"}, {"b", ""}}), "11");
  EXPECT_THROW(format_named("{missing}", {{"a", "1"}}), KeyError);
  EXPECT_THROW(format_named("a } b", {}), ValueError);
  EXPECT_THROW(format_named("a { b", {}), ValueError);
}

TEST(Regex, SearchesWithUnicodeAndLimits) {
  Regex re(R"((\d+)元)");
  auto m = re.search("价格 128元 起");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "128");
  EXPECT_FALSE(Regex("^b").search("ab"));
  EXPECT_TRUE(Regex("ABC", Regex::kIgnoreCase).contains("xabcx"));
  EXPECT_EQ(Regex(R"(\w+)").find_all("价格 ab").size(), 2u);
  EXPECT_EQ(Regex("a").replace("banana", "o"), "bonono");
  EXPECT_THROW(Regex("("), RegexError);
  // Catastrophic backtracking ends with an error instead of hanging.
  EXPECT_THROW(Regex("(a+)+$").search(std::string(40, 'a') + "b"), RuntimeError);
}

}  // namespace
}  // namespace gleanstack

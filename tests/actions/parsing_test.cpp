// The parsing steps over stored pages, with the scripted chat service as the model.
#include "gleanstack/actions/parsing.h"

#include <gtest/gtest.h>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/llm/chat_base.h"
#include "tests/support/chat_server.h"
#include "tests/support/scoped_env.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::ChatServer;
using gleanstack::testing::ScopedEnv;

// Checks how a rule table is generated from a chat answer and then applied to stored pages,
// without a browser. A test scripts the model's reply, and act_gen_parse_rules sends it the first
// stored page and keeps the returned table under "parse_rules". act_apply_markup_reader then reads
// that table and the pages under "child_pages" and writes one record per page to "items";
// parameters can change each of these keys. Since no context here has a browser, generation works
// only with the source "scratch".
const Json kRules = Json::parse(R"J({
  "fields": {
    "title": {"css": "h1", "xpath": null, "attr": "text", "multi": false},
    "link": {"css": null, "xpath": "//a", "attr": "href", "multi": false}
  },
  "fallback": [{"regex": {"pattern": "sku-(\\d+)", "flags": "im", "group": 1, "field": "sku"}}]
})J");

// The blanks around the title show that extracted text is trimmed, and href is passed relative so
// that the reader has to resolve it against url: "/a" on a page at "/1" becomes "/a" on the same
// host.
Json page(const std::string& title, const std::string& href, const std::string& url) {
  return {
      {"html", "<html><body><h1> " + title + " </h1><a href=\"" + href + "\">x</a></body></html>"},
      {"url", url}};
}

// The user prompt the generator sent last.
std::string last_prompt(const ChatServer& chat) {
  return chat.last_request().json["messages"][1]["content"].get<std::string>();
}

class ParsingTest : public ::testing::Test {
 protected:
  // The generator of the step takes the service from the environment.
  ChatServer chat_;
  // Reads chat_.base_url() while the fixture is built, so it must stay declared after chat_.
  ScopedEnv env_{
      {"OPENAI_BASE_URL", chat_.base_url()}, {"OPENAI_API_KEY", "k"}, {"OPENAI_MODEL", "m"}};
  ExecContext ctx_;
  Json& pad() { return ctx_.scratchpad(); }
};

TEST_F(ParsingTest, Catalogue) {
  EXPECT_EQ(GEN_PARSE_RULES.name, "gen_parse_rules");
  EXPECT_EQ(GEN_PARSE_RULES.description, "Generate HTML parsing rules via LLM");
  // Comparing the dumped text fixes the order of the keys too. A trailing "?" marks a parameter as
  // optional, which is why just "what" is listed as required further down.
  EXPECT_EQ(GEN_PARSE_RULES.params_schema.dump(),
            R"({"what":"str","source?":"str","scratch_key?":"str","hint_selector?":"str",)"
            R"("require_substring?":"str","as?":"str"})");
  EXPECT_TRUE(GEN_PARSE_RULES.expose_to_llm);
  EXPECT_EQ(APPLY_MARKUP_READER.name, "apply_markup_reader");
  EXPECT_EQ(APPLY_MARKUP_READER.description, "Apply MarkupReader with pre-generated rules");
  EXPECT_EQ(APPLY_MARKUP_READER.params_schema.dump(),
            R"({"from?":"str","rules_from?":"str","wanted_fields?":"list[str]",)"
            R"("schema_dict?":"dict","as?":"str"})");
  EXPECT_TRUE(APPLY_MARKUP_READER.expose_to_llm);

  ActionRegistry registry;
  registry.register_all(PARSING_SPECS);
  ASSERT_EQ(registry.list().size(), 2u);
  EXPECT_EQ(registry.list()[0].name, "gen_parse_rules");
  EXPECT_EQ(registry.list()[1].name, "apply_markup_reader");
  const Json tools = registry.to_openai_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["function"]["parameters"]["required"], Json::array({"what"}));
  EXPECT_EQ(tools[1]["function"]["parameters"]["required"], Json::array());
}

TEST_F(ParsingTest, RulesFromAStoredPage) {
  pad()["child_pages"] =
      Json::array({page("First", "/a", "http://s.test/1"), page("Second", "/b", "http://s.test/2"),
                   page("Third", "/c", "http://s.test/3")});
  chat_.reply_text("```json\n" + kRules.dump() + "\n```");
  const Json result = act_gen_parse_rules(ctx_, {{"what", "标题和链接"},
                                                 {"source", "scratch"},
                                                 {"hint_selector", "li.item"},
                                                 {"require_substring", "/item/"}});
  // The count covers "fields" alone, title and link; the fallback entry for sku is not included.
  EXPECT_EQ(result.dump(), R"({"ok":true,"as":"parse_rules","field_count":2})");
  EXPECT_EQ(pad()["parse_rules"], kRules);
  const std::string prompt = last_prompt(chat_);
  EXPECT_NE(prompt.find("需求：\n标题和链接\n"), std::string::npos);
  EXPECT_NE(prompt.find("<h1> First </h1>"), std::string::npos);  // the first page only
  EXPECT_EQ(prompt.find("Second"), std::string::npos);
  EXPECT_NE(prompt.find("- 列表项选择器：li.item\n- URL 需要包含：/item/"), std::string::npos);
  EXPECT_NE(prompt.find("(未提供紧凑DOM，仅HTML截断)"), std::string::npos);
  EXPECT_EQ(chat_.last_request().json["max_tokens"], 1200);

  // The stored table applied to the stored pages.
  const Json applied = act_apply_markup_reader(ctx_, Json::object());
  EXPECT_EQ(applied.dump(), R"({"ok":true,"count":3,"as":"items"})");
  // The fallback pattern matches nothing in these pages, and without a schema the records then
  // have no sku key at all.
  EXPECT_EQ(pad()["items"], Json::parse(R"([
    {"title": "First", "link": "http://s.test/a"},
    {"title": "Second", "link": "http://s.test/b"},
    {"title": "Third", "link": "http://s.test/c"}])"));
}

TEST_F(ParsingTest, GenerationEdges) {
  // Nothing stored: the generator is still asked, with empty markup; an unusable answer
  // stores the empty table.
  chat_.reply_text("no rules today");
  EXPECT_EQ(act_gen_parse_rules(ctx_, {{"what", "w"}, {"source", "scratch"}, {"as", "mine"}}),
            Json::parse(R"({"ok": true, "as": "mine", "field_count": 0})"));
  EXPECT_EQ(pad()["mine"], Json::parse(R"({"fields": {}, "fallback": []})"));
  EXPECT_NE(last_prompt(chat_).find("HTML 片段（截断）：\n\n\n可选提示：\n- 列表项选择器：无"),
            std::string::npos);

  // A table kept under another key is found only by naming it.
  pad()["child_pages"] = Json::array({page("T", "/a", "http://s.test/")});
  pad()["mine"] = kRules;
  // The page is there, but nothing has been stored under the default "parse_rules" yet, so the
  // count is 0 and not an error.
  EXPECT_EQ(act_apply_markup_reader(ctx_, Json::object())["count"], 0);
  EXPECT_EQ(act_apply_markup_reader(ctx_, {{"rules_from", "mine"}})["count"], 1);

  // Fields that have no size: the table is stored, then the step fails.
  chat_.reply_text(R"({"fields": null})");
  EXPECT_THROW(act_gen_parse_rules(ctx_, {{"what", "w"}, {"source", "scratch"}}), TypeError);
  EXPECT_EQ(pad()["parse_rules"], Json::parse(R"({"fields": null})"));
  // Taken after the last answered request, so the comparison below covers just the rejected calls.
  const std::size_t asked = chat_.requests().size();

  struct Case {
    const char* name;
    Json params;
  };
  pad()["texts"] = Json::array({"http://s.test/1"});
  // By now "mine" holds kRules, a map where a list of pages is expected, and "texts" holds a list
  // whose entry is a text instead of a page.
  const std::vector<Case> type_errors = {
      {"params not a map", nullptr},
      {"stored pages are texts", {{"what", "w"}, {"source", "scratch"}, {"scratch_key", "texts"}}},
      {"stored pages are a map", {{"what", "w"}, {"source", "scratch"}, {"scratch_key", "mine"}}},
  };
  for (const Case& c : type_errors) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(act_gen_parse_rules(ctx_, c.params), TypeError);
  }
  // A missing "what" is told apart from a wrong type by its own error.
  EXPECT_THROW(act_gen_parse_rules(ctx_, {{"source", "scratch"}}), KeyError);
  // Any source but exactly "scratch" reads the current page, which needs a browser.
  for (const char* source : {"Scratch", "page", "current"}) {
    SCOPED_TRACE(source);
    EXPECT_THROW(act_gen_parse_rules(ctx_, {{"what", "w"}, {"source", source}}), RuntimeError);
  }
  EXPECT_EQ(chat_.requests().size(), asked);  // none of them reached the model

  // This call is well formed and does reach the model, so the service's HTTP 500 comes out as
  // ModelServiceError, unlike the errors just above, which arise before any request.
  chat_.reply_error(500, "down");
  EXPECT_THROW(act_gen_parse_rules(ctx_, {{"what", "w"}, {"source", "scratch"}}),
               llm::ModelServiceError);
}

TEST_F(ParsingTest, ApplyingRules) {
  // Nothing stored: the empty list replaces what was under "items".
  pad()["items"] = Json::array({1, 2});
  EXPECT_EQ(act_apply_markup_reader(ctx_, Json::object()).dump(),
            R"({"ok":true,"count":0,"as":"items"})");
  EXPECT_EQ(pad()["items"], Json::array());

  pad()["pages"] = Json::array(
      {page("A", "x/1", "http://s.test/list/"), page("B", "x/2", "http://s.test/list/")});
  pad()["rules"] = kRules;
  // A schema entry may be a bare type name or a map with more settings; both forms are used here.
  const Json schema = {{"title", "str"}, {"sku", {{"ftype", "str"}, {"required", true}}}};
  EXPECT_EQ(act_apply_markup_reader(ctx_, {{"from", "pages"},
                                           {"rules_from", "rules"},
                                           {"wanted_fields", {"title"}},
                                           {"schema_dict", schema},
                                           {"as", "out"}}),
            Json::parse(R"({"ok": true, "count": 2, "as": "out"})"));
  // link has a rule but is named by neither wanted_fields nor the schema, so it is left out. sku
  // comes in through the schema and stays null without a match, even though it is marked required.
  EXPECT_EQ(pad()["out"],
            Json::parse(R"([{"title": "A", "sku": null}, {"title": "B", "sku": null}])"));

  // Failures store nothing.
  struct Case {
    const char* name;
    Json params;
  };
  // A valid table wrapped in a list, which is not unwrapped.
  pad()["not_a_table"] = Json::array({kRules});
  // No case sets "as", so a record stored by mistake would appear under "items", which the first
  // call left empty.
  const std::vector<Case> cases = {
      {"wanted_fields as a text",
       {{"from", "pages"}, {"rules_from", "rules"}, {"wanted_fields", "title"}}},
      {"a table that is not a map", {{"from", "pages"}, {"rules_from", "not_a_table"}}},
      {"a schema of the wrong shape",
       {{"from", "pages"}, {"rules_from", "rules"}, {"schema_dict", {{"a", 1}}}}},
      {"params not a map", Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(act_apply_markup_reader(ctx_, c.params), TypeError);
    EXPECT_EQ(pad()["items"], Json::array());
  }
}

TEST_F(ParsingTest, ChainedThroughTheExecutor) {
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_all(PARSING_SPECS);
  const ActionExecutor executor(registry);
  pad()["child_pages"] = Json::array({page("Only", "/o", "http://s.test/")});
  // Sent bare, without the code fence used above; both forms are accepted.
  chat_.reply_text(kRules.dump());
  // The second step needs no parameters: both run on the same ctx_, so it finds the table under
  // the default key that the first step has just written, and the page that was stored beforehand.
  const Json reports = executor.execute(Json::parse(R"([
        {"name": "gen_parse_rules", "params": {"what": "title", "source": "scratch"}},
        {"name": "apply_markup_reader", "params": {}}])"),
                                        ctx_);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["result"],
            Json::parse(R"({"ok": true, "as": "parse_rules", "field_count": 2})"));
  EXPECT_EQ(reports[1]["result"], Json::parse(R"({"ok": true, "count": 1, "as": "items"})"));
  EXPECT_EQ(pad()["items"], Json::parse(R"([{"title": "Only", "link": "http://s.test/o"}])"));
}

}  // namespace
}  // namespace gleanstack::actions

/*
 * Feeds _clean_html_for_llm small inputs and compares the whole result, then runs it on a page of
 * more than two million characters. The cases fix what happens in which order: removed blocks
 * leave a space, runs of white space become one blank, and the ends are stripped after the length
 * cut.
 */
#include "gleanstack/utils/html.h"

#include <gtest/gtest.h>

#include <string>

namespace gleanstack::utils {
namespace {

TEST(CleanHtmlTest, RemovalsSpacesCutsAndStrip) {
  struct Case {
    const char* name;
    std::string html;
    std::int64_t max_len;
    std::string cleaned;
  };
  // max_len counts characters, not bytes: the cut at 3 keeps nine bytes of the Chinese text. A cut
  // at 5 turns "abcd efgh" into "abcd " and the strip then gives "abcd".
  const std::vector<Case> cases = {
      {"empty", "", 30000, ""},
      {"white space only", " \n\t\u3000 ", 30000, ""},
      {"upper-case script with attributes over lines",
       "<SCRIPT type=\"text/javascript\">\nvar a = 1;\nvar b = 2;\n</ScRiPt><p>Hi</p>", 30000,
       "<p>Hi</p>"},
      {"a removed block keeps words apart", "one<style>p{}</style>two", 30000, "one two"},
      {"noscript and comments", "a<noscript><img src=x></noscript>b<!-- note -->c", 30000, "a b c"},
      {"an unclosed script stays", "<script>var x;<p>kept</p>", 30000, "<script>var x;<p>kept</p>"},
      {"a closing tag inside a string ends the block",
       "<script>var s = \"</script>\"; rest();</script>after", 30000, "\"; rest();</script>after"},
      {"longer tag names open a removal too", "x<scripted>inner</script>y", 30000, "x y"},
      {"a script inside a comment is removed first", "<!-- <script> -->a</script>b", 30000,
       "<!-- b"},
      {"the first > after the opening ends the tag", "<script</script>x</script>y", 30000, "y"},
      {"tags and attributes stay, spaces squeezed",
       "<img  src=\"a.png\"\n   data-id=\"7\">\r\n<b>x</b>", 30000,
       "<img src=\"a.png\" data-id=\"7\"> <b>x</b>"},
      {"unicode white space and separators", "a\u00a0\u2028b\x1c\x1f\u0085c", 30000, "a b c"},
      {"zero keeps everything", "  abc   def  ", 0, "abc def"},
      {"negative keeps everything", "abc def", -5, "abc def"},
      {"a cut inside a word", "abc defgh", 5, "abc d"},
      {"a cut on a blank loses it", "abcd efgh", 5, "abcd"},
      {"cut by characters", "中文字符测试文本", 3, "中文字"},
      {"mixed width characters", "é中😀abc", 3, "é中😀"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_clean_html_for_llm(c.html, c.max_len), c.cleaned) << c.name;
  }
  // Without a limit given, the cut falls at 30000 characters: 3 of the opening tag and 29997 of
  // the text, so the closing tag is lost.
  EXPECT_EQ(_clean_html_for_llm("<p>" + std::string(40000, 'x') + "</p>").size(), 30000u);
}

TEST(CleanHtmlTest, LargePagesWithUnclosedBlocksStayLinear) {
  // Many openings with no closing anywhere: every removal gives up at once.
  std::string page;
  for (int i = 0; i < 20000; ++i) page += "<script>a<style>b<!--c ";
  page += std::string(2'000'000, 'x');
  const std::string cleaned = _clean_html_for_llm(page, 0);
  // Nothing can be removed and the page holds only single blanks, so the output must equal the
  // input.
  EXPECT_EQ(cleaned, page);
}

}  // namespace
}  // namespace gleanstack::utils

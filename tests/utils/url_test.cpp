/*
 * Pins down the URL helpers with literal inputs and expected results, from splitting, joining and
 * form coding to host checks, browser-style encoding and hiding user information. The tests share
 * no state, so they can run in any order. Table-driven loops stream the input after the
 * expectation, so a failure names the row that broke. Bad input has two outcomes here: some
 * parsing and encoding calls throw ValueError, while is_web_url returns false and url_host returns
 * an empty string.
 */
#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::utils {
namespace {

TEST(Url, ParseSplitsLikeTheDynamicLanguage) {
  // Only the scheme is lowercased on parsing. netloc keeps its case, user and port as written, and
  // hostname() drops the user and port and lowercases the rest.
  const UrlParts p = urlparse("HTTP://User@Shop.Example.COM:8080/a/b;v=1?q=1&r=#frag");
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.netloc, "User@Shop.Example.COM:8080");
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.params, "v=1");
  EXPECT_EQ(p.query, "q=1&r=");
  EXPECT_EQ(p.fragment, "frag");
  EXPECT_EQ(p.hostname(), "shop.example.com");
  EXPECT_EQ(p.port(), 8080);
  EXPECT_EQ(urlsplit("http://x/a;b?c").path, "/a;b");
  EXPECT_EQ(urlparse("/a;p/b").params, "");  // params belong to the last segment only
  // The colons inside the brackets belong to the address, so the port is read only after the
  // closing bracket.
  EXPECT_EQ(urlparse("http://[::1]:9/x").hostname(), "::1");
  EXPECT_EQ(urlparse("http://[::1]:9/x").port(), 9);
  EXPECT_EQ(urlparse("mailto:a@b").path, "a@b");
  EXPECT_THROW(urlparse("http://h:99999/").port(), ValueError);
  EXPECT_THROW(urlparse("http://[::1/"), ValueError);
  EXPECT_EQ(urlunparse(urlparse("http://h/p;x?q#f")), "http://h/p;x?q#f");
  EXPECT_EQ(urlunsplit(urlsplit("https://h")), "https://h");
}

TEST(Url, JoinResolvesPerRfc3986) {
  // The base carries both params and a query to show what survives: "g" replaces the whole last
  // segment "d;p", "?y" keeps that segment, and "#s" keeps the query too.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* expected;
  };
  // RFC 3986 section 5.4 examples.
  const Case cases[] = {
      {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},      {"/g", "http://a/g"},
      {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},    {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},    {";x", "http://a/b/c/;x"},
      {".", "http://a/b/c/"},         {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},       {"../..", "http://a/"},
      {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},      {"g;x=1/../y", "http://a/b/c/y"},
      {"item 1.html", "http://a/b/c/item 1.html"},
  };
  // In "g;x=1/../y" the ".." removes the whole segment "g;x=1", leaving /b/c/y. Extra ".." steps
  // stop at the root.
  for (const auto& c : cases) EXPECT_EQ(urljoin(base, c.ref), c.expected) << c.ref;
  // Absolute references come back exactly as written.
  EXPECT_EQ(urljoin(base, "HTTPS://Other/X/../y"), "HTTPS://Other/X/../y");
  EXPECT_EQ(urljoin(base, "javascript:void(0)"), "javascript:void(0)");
  EXPECT_EQ(urljoin("", "/rel"), "/rel");
  EXPECT_EQ(urljoin("http://a", "b"), "http://a/b");
}

TEST(Url, FormDecodingAndEncoding) {
  // The empty piece between "&&" yields no pair, but "c" without "=" counts as a blank value.
  // Order and duplicates are kept.
  const auto pairs = parse_qsl("a=1&b=&c&d=x+y&e=%E4%BB%B7&&a=2", /*keep_blank_values=*/true);
  const QueryPairs expected = {{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x y"}, {"e", "价"}, {"a", "2"}};
  EXPECT_EQ(pairs, expected);
  // Blank values are dropped by default, so only a=1 remains.
  EXPECT_EQ(parse_qsl("a=1&b=&c").size(), 1u);
  EXPECT_EQ(parse_qs("a=1&a=2&b=3", true).dump(), R"({"a":["1","2"],"b":["3"]})");
  EXPECT_EQ(urlencode(QueryPairs{{"q", "a b&c"}, {"价", "/"}}), "q=a+b%26c&%E4%BB%B7=%2F");
  EXPECT_EQ(urlencode(Json{{"page", 2}, {"k", Json::array({"x", "y"})}}), "page=2&k=x&k=y");
  EXPECT_EQ(quote("a b/c~"), "a%20b/c~");
  EXPECT_EQ(unquote("%zz%41"), "%zzA");
  EXPECT_EQ(unquote("%ff"), "\xEF\xBF\xBD");
  // Invalid UTF-8 is replaced with or without escapes in the text.
  EXPECT_EQ(unquote("a\xff"), "a\xEF\xBF\xBD");
  // The expected literal is split because a hex escape takes every hex digit that follows, so
  // "\xBDA" would be read as one escape.
  EXPECT_EQ(unquote("a\xff%41"),
            "a\xEF\xBF\xBD"
            "A");
  // The lone lead byte is replaced without swallowing the plus, which still becomes a space.
  EXPECT_EQ(unquote_plus("\xc3+"), "\xEF\xBF\xBD ");
  EXPECT_EQ(unquote("价"), "价");
}

TEST(Url, RegistrableDomains) {
  // "co.uk" counts as a suffix, so one more label is kept.
  EXPECT_EQ(registrable_domain("a.b.example.co.uk"), "example.co.uk");
  EXPECT_EQ(registrable_domain("WWW.JD.com"), "jd.com");
  EXPECT_EQ(registrable_domain("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(registrable_domain("localhost"), "localhost");
  EXPECT_EQ(url_host("https://Item.JD.com:443/1.html"), "item.jd.com");
  EXPECT_EQ(url_host("not a url"), "");
}

TEST(Url, OnlyWebAddressesAreWebUrls) {
  for (const char* ok : {"http://a.example/x", "HTTPS://A.example", " https://a.example/ ",
                         "http://127.0.0.1:8080/p?q#f"}) {
    EXPECT_TRUE(is_web_url(ok)) << ok;
  }
  for (const char* bad :
       {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
        "chrome://settings", "about:blank", "/relative", "http:///nohost", "ftp://a.example/", "",
        "http://[::1/x", "http://::1]/x"}) {
    EXPECT_FALSE(is_web_url(bad)) << bad;
  }
}

TEST(Url, WebAddressesAreEncodedAsTheBrowserSendsThem) {
  // Each part has its own escape set: braces are escaped only in the path, an apostrophe only in
  // the query, and a backtick in the path and fragment but not the query. A backslash becomes a
  // slash only in the path.
  const struct {
    std::string given;
    std::string sent;
  } cases[] = {
      {"http://h/my photo.jpg", "http://h/my%20photo.jpg"},
      {"http://h/a b/c?q=x y&z=\"1\"#f g", "http://h/a%20b/c?q=x%20y&z=%221%22#f%20g"},
      // Escapes already written stay; so do characters outside the sets.
      {"http://h/%20x%zz/{a}^|[b]`<>\"", "http://h/%20x%zz/%7Ba%7D%5E|[b]%60%3C%3E%22"},
      {"http://h/x\x7f\x01y?a\x01'^`{}|#\x01`'^{}", "http://h/x%7F%01y?a%01%27^`{}|#%01%60'^{}"},
      {"http://h/价格.png?名=值", "http://h/%E4%BB%B7%E6%A0%BC.png?%E5%90%8D=%E5%80%BC"},
      {"HTTP://H/a\\b?c\\d#e\\f", "HTTP://H/a/b?c\\d#e\\f"},
      {" \thttp://h/a\tb\nc\r\n ", "http://h/abc"},
      {"http://u:p@h:8/p?q#", "http://u:p@h:8/p?q#"},
      {"http://h", "http://h"},
      {"https://h/?", "https://h/?"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_web_url(c.given), c.sent) << c.given;
  using namespace std::literals;
  // The sv suffix keeps the full length. A plain C string would end at the NUL and hide it from
  // the check.
  EXPECT_THROW(encode_web_url("http://h/a.jpg\0/b.png"sv), ValueError);
}

TEST(Url, UserInformationIsRedactedOrStripped) {
  // Only an "@" in the authority marks user information, so the one in the query stays.
  EXPECT_EQ(redact_url("https://u:p@a.example:8/x?q=1@2"), "https://***@a.example:8/x?q=1@2");
  EXPECT_EQ(redact_url("https://a.example/x@y"), "https://a.example/x@y");
  EXPECT_EQ(redact_url("no address"), "no address");
  EXPECT_EQ(strip_userinfo("http://tok@a.example/"), "http://a.example/");
  EXPECT_EQ(strip_userinfo("http://a.example/"), "http://a.example/");
}

}  // namespace
}  // namespace gleanstack::utils

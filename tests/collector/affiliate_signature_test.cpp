/*
 * Checks the request signature that two shopping gateway clients share against digests of known
 * text. The signed text is the secret, then each key followed directly by its value in key order,
 * then the secret again; the result is its MD5 in upper-case hex. The other tests cover refused
 * input types and the shape of the gateway timestamp.
 */
#include "gleanstack/collector/serp/affiliate_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "gleanstack/collector/serp/jd.h"
#include "gleanstack/collector/serp/taobao.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/regex.h"

namespace gleanstack::collector {
namespace {

using ::testing::HasSubstr;

struct Vector {
  const char* name;
  Json params;
  std::string secret;
  std::string expected;  // MD5 of the signed text written out in the comment
};

TEST(AffiliateSignatureTest, Vectors) {
  // Values enter the text in the Python manner: true becomes True, null becomes None, 10.0 keeps
  // its .0 and 1e16 turns into 1e+16. An existing sign entry is signed like the rest, so signing a
  // map again after storing sign in it gives another digest.
  const std::vector<Vector> vectors = {
      // "s3crets3cret"
      {"empty map", Json::object(), "s3cret", "4130BC421EAB0504CACDA3E838D2ACAE"},
      // "a1b2"
      {"empty secret", {{"b", "2"}, {"a", "1"}}, "", "F2BA26AC2E72B66E016BEE99A673DD0D"},
      // "sec" "access_tokentok" "app_keyk" "formatjson" "method..." "param_json..."
      // "sign_methodmd5" "timestamp..." "v1.0" "sec"
      {"JD system parameters",
       {{"method", "jd.union.open.goods.query"},
        {"app_key", "k"},
        {"timestamp", "2024-01-02 03:04:05"},
        {"v", "1.0"},
        {"format", "json"},
        {"sign_method", "md5"},
        {"param_json", R"({"goodsReqDTO":{"keyword":"手机","pageIndex":1,"pageSize":20}})"},
        {"access_token", "tok"}},
       "sec",
       "57D0EBF79FB8574D31D305C319CFE65C"},
      // "x" "aFalse" "bTrue" "cNone" "d" "signOLD" "x"
      {"truth values, none, empty text and an old sign",
       {{"sign", "OLD"}, {"b", true}, {"a", false}, {"c", nullptr}, {"d", ""}},
       "x",
       "58DF17614A33FCAC235F124E69318A8D"},
      // "k" "f110.0" "f20.5" "f31e+16" "f41e-05" "f50.0001" "f61000000000000000.0"
      // "f7-2.5" "f81.5e+300" "k"
      {"floats",
       {{"f1", 10.0},
        {"f2", 0.5},
        {"f3", 1e16},
        {"f4", 1e-05},
        {"f5", 0.0001},
        {"f6", 1e15},
        {"f7", -2.5},
        {"f8", 1.5e300}},
       "k",
       "1E5059D6AB0FD89B8366248BE2B78235"},
      // "k" "big9223372036854775807" "neg-42" "u18446744073709551615" "k"
      {"large numbers",
       {{"u", std::numeric_limits<std::uint64_t>::max()},
        {"neg", -42},
        {"big", std::numeric_limits<std::int64_t>::max()}},
       "k",
       "60002B4618767FBEB0D99518EEF6EF7D"},
      // "k" "1one" "Btwo" "_three" "afour" "abfive" "bsix" "k"
      {"code point order of keys",
       {{"b", "six"}, {"ab", "five"}, {"a", "four"}, {"_", "three"}, {"B", "two"}, {"1", "one"}},
       "k",
       "A17D7A232743DE95D0D1DA727225F977"},
      // "k" "qé" "关键词手机" "k"
      {"non-ASCII keys and values",
       {{"关键词", "手机"}, {"q", "é"}},
       "k",
       "B91A0A8A9C227C1C24BC639D5E637120"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(affiliate_signature(v.params, v.secret), v.expected);
    // Both gateway clients sign alike.
    EXPECT_EQ(JDSearchClient::_sign(v.params, v.secret), v.expected);
    EXPECT_EQ(TBSearchClient::_sign(v.params, v.secret), v.expected);
  }
}

TEST(AffiliateSignatureTest, RefusesAMissingSecretOrParamsThatAreNoMap) {
  const Json params = {{"a", "1"}};
  // An empty string is a legal secret, as the vectors show, but null and a number are refused with
  // an error that names app_secret.
  for (const Json& secret : {Json(nullptr), Json(42)}) {
    try {
      affiliate_signature(params, secret);
      // Reached when nothing was thrown; ADD_FAILURE records that and lets the next value run.
      ADD_FAILURE() << "no error for " << secret.dump();
    } catch (const TypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr("app_secret"));
    }
  }
  // The array holds what could pass for a key and a value, yet it is refused like null.
  for (const Json& bad : {Json(nullptr), Json::array({"a", "1"})}) {
    try {
      affiliate_signature(bad, "s");
      ADD_FAILURE() << "no error for " << bad.dump();
    } catch (const TypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr("params"));
    }
  }
}

TEST(AffiliateSignatureTest, TimestampIsLocalTimeToTheSecond) {
  const std::string stamp = gateway_timestamp();
  // fullmatch leaves no room for fractions of a second or a zone suffix.
  EXPECT_TRUE(Regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})").fullmatch(stamp).has_value())
      << stamp;
}

}  // namespace
}  // namespace gleanstack::collector

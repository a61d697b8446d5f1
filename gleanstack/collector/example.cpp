/*
 * Shows how the search clients are used, one demo function per topic, each taking its addresses
 * and keys from an ExampleSettings record. A demo prints a banner, builds its clients, and hands a
 * lambda to with_clients, which runs the searches and then closes the clients. Each search is
 * started and waited for with get() on the spot, so a failure surfaces in the demo and passes on
 * to its caller. The entry function prints a menu and calls none of the demos.
 */
#include "gleanstack/collector/example.h"

#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <string_view>

#include "gleanstack/collector/config.h"
#include "gleanstack/collector/google.h"
#include "gleanstack/collector/serp/bing.h"
#include "gleanstack/collector/serp/inhouse_query.h"
#include "gleanstack/collector/serp/jd.h"
#include "gleanstack/collector/serp/taobao.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::collector::example {
namespace {

void print(std::string_view text) { std::cout << text << '\n'; }

void banner(std::string_view title) {
  print(std::string(60, '='));
  print(title);
  print(std::string(60, '='));
}

// Runs `body`, then closes every client, also when `body` fails (the failure passes on).
template <typename Body>
void with_clients(std::initializer_list<BaseSearchClient*> clients, Body&& body) {
  // The bare throw passes on the original exception with its type. The bodies wait for each future
  // with get(), so no search is pending when close() runs.
  try {
    body();
  } catch (...) {
    for (auto* client : clients) client->close();
    throw;
  }
  for (auto* client : clients) client->close();
}

// extra[key] in its text form; "N/A" when extra is empty or lacks the key.
std::string extra_value(const SearchResult& result, const char* key) {
  // The contains test has to come before the index below, because reading a key from a const map
  // requires that the key exists. A stored null counts as present and is printed in its text form.
  if (!truthy(result.extra) || !result.extra.is_object() || !result.extra.contains(key)) {
    return "N/A";
  }
  return text_form(result.extra[key]);
}

void override_from_env(std::string& field, const char* name) {
  // An unset variable keeps the default of the field; a variable set to an empty text replaces it.
  if (const char* value = std::getenv(name)) field = value;
}

void print_count_header(const std::string& query, std::size_t count) {
  print("\n搜索关键词: " + query);
  print("找到 " + std::to_string(count) + " 条结果\n");
}

void print_shop_blocks(const std::vector<SearchResult>& results, bool with_volume) {
  for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
    const SearchResult& r = results[i];
    print("结果 #" + std::to_string(i + 1));
    print("  标题  : " + text_form(r.title));
    print("  链接  : " + text_form(r.url));
    print("  价格  : " + extra_value(r, "price"));
    if (with_volume) print("  销量  : " + extra_value(r, "volume"));
    // Left out when the image is empty, which is the default of the record, while a missing price
    // prints "N/A".
    if (truthy(r.image)) print("  图片  : " + text_form(r.image));
    print("");
  }
}

void print_comparison_lines(const std::vector<SearchResult>& results) {
  for (std::size_t i = 0; i < results.size() && i < 3; ++i) {
    // The title is cut to 30 characters and the dots follow in any case, also behind a shorter
    // title.
    print("  - " + cut_chars(text_form(results[i].title), 30) + "... (¥" +
          extra_value(results[i], "price") + ")");
  }
}

// The app key goes into api_key and the app secret into secret_key. timeout stays at the record's
// 30 seconds; the JD demo lowers it, the comparison does not.
SearchSiteConfig jd_site(const ExampleSettings& s) {
  return {.base_url = s.jd_base_url,
          .credential = ApiCredential{.api_key = s.jd_app_key, .secret_key = s.jd_app_secret}};
}

SearchSiteConfig tb_site(const ExampleSettings& s) {
  // Unlike the JD site, this one brings a default parameter, so a caller that assigns
  // default_params anew would lose adzone_id.
  return {.base_url = s.tb_base_url,
          .credential = ApiCredential{.api_key = s.tb_app_key, .secret_key = s.tb_app_secret},
          .default_params = {{"adzone_id", 12345678}}};
}

}  // namespace

ExampleSettings ExampleSettings::from_environment() {
  ExampleSettings s;
  override_from_env(s.serp_base_url, "GLEANSTACK_SERP_BASE_URL");
  override_from_env(s.inhouse_base_url, "GLEANSTACK_INHOUSE_BASE_URL");
  override_from_env(s.jd_base_url, "GLEANSTACK_JD_BASE_URL");
  override_from_env(s.tb_base_url, "GLEANSTACK_TB_BASE_URL");
  override_from_env(s.serp_api_key, "GLEANSTACK_SERP_API_KEY");
  // One variable feeds two fields. When it is unset, each field keeps its own default, so the two
  // can still differ.
  override_from_env(s.multi_source_api_key, "GLEANSTACK_SERP_API_KEY");
  override_from_env(s.inhouse_token, "GLEANSTACK_INHOUSE_TOKEN");
  override_from_env(s.jd_app_key, "GLEANSTACK_JD_APP_KEY");
  override_from_env(s.jd_app_secret, "GLEANSTACK_JD_APP_SECRET");
  override_from_env(s.tb_app_key, "GLEANSTACK_TB_APP_KEY");
  override_from_env(s.tb_app_secret, "GLEANSTACK_TB_APP_SECRET");
  return s;
}

void example_google_search(const ExampleSettings& settings) {
  banner("示例 1: Google 搜索");
  const ApiCredential credential{.api_key = settings.serp_api_key};
  // default_params only fill gaps: the base class adds engine, hl and gl where the client's own
  // parameters lack them.
  GoogleSearchClient client({.base_url = settings.serp_base_url,
                             .credential = credential,
                             .timeout = 10.0,
                             .default_params = {{"engine", "google"}, {"hl", "en"}, {"gl", "us"}}});
  with_clients({&client}, [&] {
    const std::string query = "python programming tutorial";
    // get() blocks until the search ends and rethrows its failure here, inside with_clients, which
    // then closes the client.
    const auto results = client.search(query, 1, 10).get();
    print_count_header(query, results.size());
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      const SearchResult& r = results[i];
      print("结果 #" + std::to_string(i + 1));
      print("  标题  : " + text_form(r.title));
      print("  链接  : " + text_form(r.url));
      print("  摘要  : " + cut_chars(text_form(r.snippet), 100) + "...");
      print("  排名  : " + text_form(r.rank));
      print("");
    }
  });
}

void example_bing_search(const ExampleSettings& settings) {
  banner("示例 2: Bing 搜索");
  const ApiCredential credential{.api_key = settings.serp_api_key};
  BingSearchClient client({.base_url = settings.serp_base_url,
                           .credential = credential,
                           .timeout = 10.0,
                           .default_params = {{"engine", "bing"}}});
  with_clients({&client}, [&] {
    const std::string query = "machine learning";
    const auto results = client.search(query, 1, 10).get();
    print_count_header(query, results.size());
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      print("结果 #" + std::to_string(i + 1));
      print("  标题: " + text_form(results[i].title));
      print("  链接: " + text_form(results[i].url) + "\n");
    }
  });
}

void example_inhouse_query(const ExampleSettings& settings) {
  banner("示例 3: 内部搜索服务");
  // Only the token is set, so the base class finds no api_key to add to a GET.
  const ApiCredential credential{.token = settings.inhouse_token};
  // search_path sits in extra, which holds client settings; the base class merges default_params
  // into a request but never extra.
  InhouseQueryClient client({.base_url = settings.inhouse_base_url,
                             .credential = credential,
                             .timeout = 5.0,
                             .extra = {{"search_path", "/api/search"}}});
  with_clients({&client}, [&] {
    const std::string query = "product search";
    const auto results =
        client.search(query, 1, 20, {{"filter", {{"category", "electronics"}}}}).get();
    print_count_header(query, results.size());
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      print("结果 #" + std::to_string(i + 1) + ": " + text_form(results[i].title) + " (" +
            text_form(results[i].url) + ")");
    }
  });
}

void example_jd_search(const ExampleSettings& settings) {
  banner("示例 4: 京东搜索");
  SearchSiteConfig site = jd_site(settings);
  site.timeout = 10.0;
  // The key is present with a null value, which the merge in the base class copies like any other
  // default when the parameters lack it.
  site.default_params = {{"access_token", nullptr}};
  JDSearchClient client(std::move(site));
  with_clients({&client}, [&] {
    const std::string query = "iPhone";
    const auto results = client.search(query, 1, 20).get();
    print_count_header(query, results.size());
    print_shop_blocks(results, false);
  });
}

void example_tb_search(const ExampleSettings& settings) {
  banner("示例 5: 淘宝搜索");
  SearchSiteConfig site = tb_site(settings);
  // Only the timeout changes; default_params keeps the adzone_id that tb_site put there.
  site.timeout = 10.0;
  TBSearchClient client(std::move(site));
  with_clients({&client}, [&] {
    const std::string query = "iPhone";
    const auto results = client.search(query, 1, 20).get();
    print_count_header(query, results.size());
    print_shop_blocks(results, true);
  });
}

void example_ecommerce_comparison(const ExampleSettings& settings) {
  banner("示例 6: 电商平台对比");
  JDSearchClient jd(jd_site(settings));
  TBSearchClient tb(tb_site(settings));
  with_clients({&jd, &tb}, [&] {
    const std::string query = "MacBook Pro";
    // The searches run one after the other, as get() waits for the first before the second starts.
    // If JD fails, Taobao is not asked and both clients are closed.
    const auto jd_results = jd.search(query, std::nullopt, 10).get();
    const auto tb_results = tb.search(query, std::nullopt, 10).get();
    print("\n搜索关键词: " + query + "\n");
    print("京东搜索: " + std::to_string(jd_results.size()) + " 条结果");
    print_comparison_lines(jd_results);
    print("\n淘宝搜索: " + std::to_string(tb_results.size()) + " 条结果");
    print_comparison_lines(tb_results);
  });
}

void example_multiple_sources(const ExampleSettings& settings) {
  banner("示例 7: 多源搜索");
  const std::string query = "artificial intelligence";
  // This key has a settings field of its own, so the demo can use another key than the single
  // Google and Bing demos.
  const ApiCredential credential{.api_key = settings.multi_source_api_key};
  GoogleSearchClient google({.base_url = settings.serp_base_url,
                             .credential = credential,
                             .default_params = {{"engine", "google"}}});
  BingSearchClient bing({.base_url = settings.serp_base_url,
                         .credential = credential,
                         .default_params = {{"engine", "bing"}}});
  with_clients({&google, &bing}, [&] {
    const auto google_results = google.search(query, std::nullopt, 5).get();
    const auto bing_results = bing.search(query, std::nullopt, 5).get();
    print("\n搜索关键词: " + query + "\n");
    print("Google 搜索: " + std::to_string(google_results.size()) + " 条结果");
    for (std::size_t i = 0; i < google_results.size() && i < 3; ++i) {
      print("  - " + text_form(google_results[i].title));
    }
    print("\nBing 搜索: " + std::to_string(bing_results.size()) + " 条结果");
    for (std::size_t i = 0; i < bing_results.size() && i < 3; ++i) {
      print("  - " + text_form(bing_results[i].title));
    }
  });
}

void main() {
  print("\n");
  print(std::string(60, '*'));
  print("GleanStack Collector 模块使用示例");
  print(std::string(60, '*'));
  try {
    print("\n示例代码（已注释，需要实际的 API Key 才能运行）");
    print("\n可用的搜索客户端:");
    print("  1. GoogleSearchClient    - Google 搜索");
    print("  2. BingSearchClient      - Bing 搜索");
    print("  3. DuckDuckGoSearchClient - DuckDuckGo 搜索");
    print("  4. InhouseQueryClient  - 内部搜索服务");
    // Entries 5 and 6 come last, so leaving them out keeps the numbering of the others unbroken.
    if (HAS_ECOMMERCE) {
      print("  5. JDSearchClient        - 京东搜索");
      print("  6. TBSearchClient        - 淘宝搜索");
    }
    print("\n请取消注释对应的函数调用，并提供有效的 API Key");
  } catch (const std::exception& e) {
    print(std::string("\n错误: ") + e.what());
  }
}

}  // namespace gleanstack::collector::example

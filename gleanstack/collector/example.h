// collector 模块使用示例
// 展示如何使用各个搜索客户端进行搜索
//
// Seven example operations, each a template that builds its site settings and client, runs
// one search (the comparisons one per service), prints the results to standard output and
// closes its clients. main() prints the list of clients and runs none of them: call an
// example once real credentials are in place.
#pragma once

#include <string>

namespace gleanstack::collector::example {

// True when the shopping clients (JDSearchClient, TBSearchClient) are available.
inline constexpr bool HAS_ECOMMERCE = true;

// Service addresses and credentials of the examples. The credentials are placeholders that
// stand where a user's own key, secret or token belongs.
struct ExampleSettings {
  std::string serp_base_url = "https://serpapi.com";
  std::string inhouse_base_url = "http://localhost:9200";
  std::string jd_base_url = "https://api.jd.com";
  std::string tb_base_url = "https://eco.taobao.com";
  std::string serp_api_key = "fill_in_query_code_now";  // Google and Bing examples
  std::string multi_source_api_key = "fill_in_code";    // multi-source example
  std::string inhouse_token = "fill_in_backend_access_word";
  std::string jd_app_key = "fill_in_shop_id";
  std::string jd_app_secret = "fill_in_shop_words";
  std::string tb_app_key = "fill_in_mall_id";
  std::string tb_app_secret = "fill_in_mall_words";

  // The defaults above, each replaced by its environment variable when that is set:
  // GLEANSTACK_SERP_BASE_URL, GLEANSTACK_INHOUSE_BASE_URL, GLEANSTACK_JD_BASE_URL,
  // GLEANSTACK_TB_BASE_URL, GLEANSTACK_SERP_API_KEY (both SERP keys),
  // GLEANSTACK_INHOUSE_TOKEN, GLEANSTACK_JD_APP_KEY, GLEANSTACK_JD_APP_SECRET,
  // GLEANSTACK_TB_APP_KEY, GLEANSTACK_TB_APP_SECRET.
  static ExampleSettings from_environment();
};

// 示例：使用 Google 搜索客户端
void example_google_search(const ExampleSettings& settings = ExampleSettings::from_environment());
// 示例：使用 Bing 搜索客户端
void example_bing_search(const ExampleSettings& settings = ExampleSettings::from_environment());
// 示例：使用内部搜索服务客户端
void example_inhouse_query(const ExampleSettings& settings = ExampleSettings::from_environment());
// 示例：使用京东搜索客户端
void example_jd_search(const ExampleSettings& settings = ExampleSettings::from_environment());
// 示例：使用淘宝搜索客户端
void example_tb_search(const ExampleSettings& settings = ExampleSettings::from_environment());
// 示例：对比京东和淘宝的搜索结果
void example_ecommerce_comparison(
    const ExampleSettings& settings = ExampleSettings::from_environment());
// 示例：从多个搜索源搜索同一个关键词
void example_multiple_sources(
    const ExampleSettings& settings = ExampleSettings::from_environment());

// 主函数: prints the banner and the list of available clients.
void main();

}  // namespace gleanstack::collector::example

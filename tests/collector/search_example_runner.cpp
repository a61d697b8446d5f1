// Runs one usage example by name (the example tests point its services at stand-ins).
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "gleanstack/collector/example.h"

// Needs exactly one argument, an example name, and maps the outcome to an exit code: 2 when no
// example matches, 1 when the example throws a std::exception, 0 otherwise.
int main(int argc, char** argv) {
  namespace ex = gleanstack::collector::example;
  const std::map<std::string, std::function<void()>> examples = {
      {"example_google_search", [] { ex::example_google_search(); }},
      {"example_bing_search", [] { ex::example_bing_search(); }},
      {"example_inhouse_query", [] { ex::example_inhouse_query(); }},
      {"example_jd_search", [] { ex::example_jd_search(); }},
      {"example_tb_search", [] { ex::example_tb_search(); }},
      {"example_ecommerce_comparison", [] { ex::example_ecommerce_comparison(); }},
      {"example_multiple_sources", [] { ex::example_multiple_sources(); }},
  };
  // argc is tested before argv[1] is read, so a missing, surplus or unknown name all end in the
  // usage branch.
  const auto it = argc == 2 ? examples.find(argv[1]) : examples.end();
  if (it == examples.end()) {
    std::cerr << "usage: search_example_runner <example name>\n";
    return 2;
  }
  try {
    it->second();
  } catch (const std::exception& e) {
    // Sends out what the example printed before it failed, ahead of the error line.
    std::cout.flush();
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Loopback stand-ins for the search services: the JD and Taobao affiliate gateways, a SERP
// provider and a self-hosted search service. Each records what it receives, checks the
// credential the way its service does (the gateways recompute the request signature) and
// answers with a canned answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/collector/base.h"
#include "gleanstack/core/json.h"
#include "gleanstack/utils/url.h"
#include "tests/support/http_server.h"

namespace gleanstack::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  utils::QueryPairs query;  // query of the request target, in order
  httplib::Headers headers;
  std::string body;
  utils::QueryPairs form;  // a form body decoded, fields in order
  Json json;               // a JSON body decoded, else null

  std::string header(const std::string& name) const;
  // Names of the form fields, in order.
  std::vector<std::string> form_names() const;
  std::string form_value(const std::string& name) const;
  std::vector<std::string> query_names() const;
  std::string query_value(const std::string& name) const;
};

struct CannedAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
};

// Upper-case hex MD5 of secret + name/value of every field except "sign", by name + secret.
std::string gateway_signature(const utils::QueryPairs& fields, const std::string& secret);

class SearchServiceStandIn {
 public:
  enum class Kind {
    kJdGateway,      // POST /routerjson, form fields signed with the app secret
    kTaobaoGateway,  // POST /router/rest, form fields signed with the app secret
    kSerpProvider,   // GET /search, "api_key" in the query
    kInhouse,        // POST /api/search with a JSON body, "Authorization: Bearer <token>"
  };

  // `credential` is the app secret, the provider key or the bearer token.
  SearchServiceStandIn(Kind kind, std::string credential);
  ~SearchServiceStandIn();
  SearchServiceStandIn(const SearchServiceStandIn&) = delete;
  SearchServiceStandIn& operator=(const SearchServiceStandIn&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // The answer to the accepted requests from now on.
  void answer(const Json& body);
  void answer(CannedAnswer canned);
  // Accepted requests wait for release() (or the stand-in's end) before they are answered.
  void hold();
  void release();

  std::vector<ReceivedRequest> requests() const;
  ReceivedRequest last_request() const;
  // Waits until `count` requests have arrived (a request whose client gave up may still be on
  // its way), at most 10 s; answers whether they did.
  bool await_requests(std::size_t count) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // The service's refusal of a request, or nullopt when it is accepted.
  std::optional<CannedAnswer> refusal(const ReceivedRequest& request) const;

  Kind kind_;
  std::string credential_;
  TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  mutable std::condition_variable arrived_cv_;
  bool holding_ = false;
  CannedAnswer answer_;
  std::vector<ReceivedRequest> requests_;
};

// A search result as a map (title, url, snippet, image, source, rank, extra, raw).
Json result_json(const collector::SearchResult& result);
Json results_json(const std::vector<collector::SearchResult>& results);

}  // namespace gleanstack::testing

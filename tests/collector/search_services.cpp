/*
 * Serves canned answers over HTTP and keeps a record of what arrived. Each GET or POST goes
 * through handle(), which decodes the request, records it, and then either sends the refusal
 * chosen for this kind of service or waits out a hold and sends the current answer. The server's
 * threads and the test share the answer, the hold flag and the request list, all guarded by one
 * mutex. One condition variable reports arrivals to the test, the other reports the end of a hold
 * to the handlers.
 */
#include "tests/collector/search_services.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "gleanstack/core/text.h"

namespace gleanstack::testing {

// The header map ignores case in names. A header that is absent and one that is empty both give
// "".
std::string ReceivedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::vector<std::string> ReceivedRequest::form_names() const {
  std::vector<std::string> names;
  for (const auto& field : form) names.push_back(field.first);
  return names;
}

// Returns the first match when a name is repeated. The marker "<absent>" keeps a field that was
// not sent apart from one sent empty.
std::string ReceivedRequest::form_value(const std::string& name) const {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return "<absent>";
}

std::vector<std::string> ReceivedRequest::query_names() const {
  std::vector<std::string> names;
  for (const auto& field : query) names.push_back(field.first);
  return names;
}

std::string ReceivedRequest::query_value(const std::string& name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return "<absent>";
}

// With the secret "s" and the fields b=2, a=1 and sign=x, the digest is taken over "sa1b2s". The
// "sign" field is skipped because it carries the result, so the received form can be passed in
// whole.
std::string gateway_signature(const utils::QueryPairs& fields, const std::string& secret) {
  utils::QueryPairs sorted;
  for (const auto& field : fields) {
    if (field.first != "sign") sorted.push_back(field);
  }
  // Pairs sort by name first and by value for equal names, so the order in which the fields were
  // sent does not matter.
  std::sort(sorted.begin(), sorted.end());
  std::string text = secret;
  for (const auto& [name, value] : sorted) text += name + value;
  text += secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // High half of the byte first: 0x1F gives "1F". The 16 bytes of an MD5 become 32 digits.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

SearchServiceStandIn::SearchServiceStandIn(Kind kind, std::string credential)
    : kind_(kind), credential_(std::move(credential)) {
  // The handler captures this, so the object must stay at its address while the server runs; the
  // class is not copyable.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The pattern matches any path, so a request to a wrong one is still recorded and gets its 404
  // from refusal().
  server_.server().Get(".*", handler);
  server_.server().Post(".*", handler);
  server_.start();
}

SearchServiceStandIn::~SearchServiceStandIn() {
  // Frees handlers that still wait in a hold before the server is stopped. The stop has to happen
  // here, as the mutex and the request list would otherwise be destroyed before server_, which is
  // declared ahead of them.
  release();
  server_.stop();
}

void SearchServiceStandIn::answer(const Json& body) {
  answer(CannedAnswer{.body = json_compact(body)});
}

void SearchServiceStandIn::answer(CannedAnswer canned) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(canned);
}

void SearchServiceStandIn::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void SearchServiceStandIn::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  // Notified after the lock is given up, so that a woken handler does not at once block on the
  // mutex.
  released_cv_.notify_all();
}

std::vector<ReceivedRequest> SearchServiceStandIn::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can go through it while further requests
  // arrive.
  return requests_;
}

bool SearchServiceStandIn::await_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Returns the state of the condition when the wait ends, hence false if too few requests came
  // within the limit.
  return arrived_cv_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return requests_.size() >= count; });
}

ReceivedRequest SearchServiceStandIn::last_request() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) throw std::runtime_error("the stand-in received no request");
  return requests_.back();
}

void SearchServiceStandIn::handle(const httplib::Request& req, httplib::Response& res) {
  ReceivedRequest request{
      .method = req.method, .path = req.path, .headers = req.headers, .body = req.body};
  // The query is cut from the raw target, as path does not contain it: "/search?q=a" gives "q=a".
  if (const auto mark = req.target.find('?'); mark != std::string::npos) {
    request.query = utils::parse_qsl(req.target.substr(mark + 1), true);
  }
  const std::string type = req.get_header_value("Content-Type");
  if (type.starts_with("application/x-www-form-urlencoded")) {
    request.form = utils::parse_qsl(req.body, true);
  } else if (type.starts_with("application/json")) {
    // A body that does not parse leaves null and is not an error; the original text stays in body.
    request.json = try_parse_json(req.body).value_or(Json());
  }

  CannedAnswer reply;
  {
    std::unique_lock lock(mutex_);
    // Recorded before the credential check and before any hold, so refused requests are counted
    // and a test can see a request that is still waiting for its answer.
    requests_.push_back(request);
    arrived_cv_.notify_all();
    if (const auto refused = refusal(request)) {
      reply = *refused;
    } else {
      // The wait gives up the mutex, so other requests and release() can proceed. After 30 s the
      // answer goes out even if the hold was not lifted. It is read after the wait, so one set
      // during the hold is used.
      released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !holding_; });
      reply = answer_;
    }
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

// Method and path are checked before the credential, so a wrong address gives 404 whatever the
// key. The gateways report a bad signature with status 200 and an error envelope, so their clients
// have to look into the body; the other two services answer 401.
std::optional<CannedAnswer> SearchServiceStandIn::refusal(const ReceivedRequest& r) const {
  const CannedAnswer not_found{.status = 404, .body = R"({"error":"not found"})"};
  switch (kind_) {
    case Kind::kJdGateway:
      if (r.method != "POST" || r.path != "/routerjson") return not_found;
      if (r.form_value("sign") != gateway_signature(r.form, credential_)) {
        return CannedAnswer{.body = R"({"error_response":{"code":"1000","zh_desc":"签名错误",)"
                                    R"("en_desc":"invalid sign"}})"};
      }
      return std::nullopt;
    case Kind::kTaobaoGateway:
      if (r.method != "POST" || r.path != "/router/rest") return not_found;
      if (r.form_value("sign") != gateway_signature(r.form, credential_)) {
        return CannedAnswer{.body = R"({"error_response":{"code":25,"msg":"Invalid signature",)"
                                    R"("sub_code":"isv.invalid-signature"}})"};
      }
      return std::nullopt;
    case Kind::kSerpProvider:
      if (r.method != "GET" || r.path != "/search") return not_found;
      if (r.query_value("api_key") != credential_) {
        return CannedAnswer{.status = 401, .body = R"({"error":"Invalid API key."})"};
      }
      return std::nullopt;
    case Kind::kInhouse:
      if (r.method != "POST" || r.path != "/api/search") return not_found;
      if (r.header("Authorization") != "Bearer " + credential_) {
        return CannedAnswer{.status = 401, .body = R"({"code":401,"message":"unauthorized"})"};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The order of the keys matters to tests that compare the dumped text.
Json result_json(const collector::SearchResult& r) {
  return {{"title", r.title},   {"url", r.url},   {"snippet", r.snippet}, {"image", r.image},
          {"source", r.source}, {"rank", r.rank}, {"extra", r.extra},     {"raw", r.raw}};
}

Json results_json(const std::vector<collector::SearchResult>& results) {
  Json list = Json::array();
  for (const auto& r : results) list.push_back(result_json(r));
  return list;
}

}  // namespace gleanstack::testing

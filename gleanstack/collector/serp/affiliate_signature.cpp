/*
 * Signs a parameter map for the shopping gateways by hashing one sorted text framed by the secret,
 * and formats the local time their requests carry.
 */
#include "gleanstack/collector/serp/affiliate_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::collector {

std::string affiliate_signature(const Json& params, const Json& app_secret) {
  require_map(params, "params");
  const std::string& secret = require_text(app_secret, "app_secret");

  // Sorting a copy makes the signature independent of the map's own iteration order.
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(params.size());
  for (auto it = params.begin(); it != params.end(); ++it) {
    entries.emplace_back(it.key(), text_form(it.value()));
  }
  // std::string compares bytes as unsigned, which is code point order for UTF-8.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // No separators are added: secret S with entries b=2 and a=1 gives "Sa1b2S".
  std::string signed_text = secret;
  for (const auto& [key, value] : entries) signed_text.append(key).append(value);
  signed_text.append(secret);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(signed_text.data(), signed_text.size(), digest, &length, EVP_md5(), nullptr) !=
      1) {
    throw RuntimeError("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3F becomes "3" then "F", so 16 digest bytes give 32 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string gateway_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a local struct instead of the shared static one of localtime, so concurrent callers do
  // not overwrite each other.
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace gleanstack::collector

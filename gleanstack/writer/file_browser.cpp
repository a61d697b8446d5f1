// Download through the crawl's browser: the resource as the driver's tab holds it, then a
// temporary tab on the address, then a fetch inside the driver's page.
#include <chrono>
#include <memory>

#include "gleanstack/browser/base.h"
#include "gleanstack/browser/cdp_client.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"
#include "gleanstack/writer/file_internal.h"

namespace gleanstack::writer {
namespace detail {

std::string base64_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = value(c);
    if (v < 0) continue;
    if (padding > 0) throw ValueError("Invalid base64-encoded string: data after padding");
    ++symbols;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (symbols % 4 == 1) throw ValueError("Invalid base64-encoded string");
  if ((symbols + padding) % 4 != 0) throw ValueError("Incorrect padding");
  return out;
}

}  // namespace detail

namespace {

using logging::get_logger;
namespace cdp = browser::cdp;

// The fetch script around the address; the value is a promise of {ok, b64, ct} or
// {ok: false, status}. The body is turned into text in slices, so large files fit.
constexpr const char* kFetchHead = "(async () => {\n  const url = '";
constexpr const char* kFetchTail = R"js(';
  const opts = { method: 'GET', credentials: 'include' };
  try {
    const resp = await fetch(url, opts);
    if (!resp.ok) return { ok: false, status: resp.status };
    const ct = resp.headers.get('content-type') || '';
    const bytes = new Uint8Array(await resp.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 32768) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    }
    return { ok: true, b64: btoa(text), ct: ct };
  } catch (e) {
    return { ok: false, status: null };
  }
})())js";

const Json& member(const Json& map, const char* key) {
  static const Json none = nullptr;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// The main frame's id of a tab, or none.
Json frame_id(cdp::Tab& tab) {
  try {
    const Json tree = tab.call_method("Page.getFrameTree");
    return member(member(member(tree, "frameTree"), "frame"), "id");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The HTTP status the tab's page saw for a script's choice of timing entry; 0 when unknown
// (an entry the page may not read, or none at all).
long seen_status(cdp::Tab& tab, const std::string& entries) {
  const Json reply =
      tab.call_method("Runtime.evaluate",
                      Json{{"expression", "(() => { const es = " + entries +
                                              "; const e = es[es.length - 1];"
                                              " return e && typeof e.responseStatus === 'number'"
                                              " ? e.responseStatus : 0; })()"},
                           {"returnByValue", true}});
  const Json& status = member(member(reply, "result"), "value");
  return status.is_number() ? status.get<long>() : 0;
}

// The resource's bytes as the tab holds them; nullopt when its content is empty. An error
// answer (status 400 and above) the tab holds is no file: RuntimeError.
std::optional<std::string> resource_bytes(cdp::Tab& tab, const Json& frame, const std::string& url,
                                          const std::string& entries) {
  const Json reply =
      tab.call_method("Page.getResourceContent", Json{{"frameId", frame}, {"url", url}});
  const Json& content = member(reply, "content");
  if (!truthy(content)) return std::nullopt;
  if (!content.is_string()) throw TypeError("resource content is not text");
  const std::string& text = content.get_ref<const std::string&>();
  if (const long status = seen_status(tab, entries); status >= 400) {
    throw RuntimeError("the browser holds an error answer (status " + std::to_string(status) + ")");
  }
  if (truthy(member(reply, "base64Encoded"))) return detail::base64_decode(text);
  return text;
}

// Closes a temporary tab on every way out; failures end the closing silently.
class TemporaryTab {
 public:
  TemporaryTab(cdp::Browser& handle, std::shared_ptr<cdp::Tab> tab)
      : handle_(handle), tab_(std::move(tab)) {}
  ~TemporaryTab() {
    try {
      tab_->stop();
      handle_.close_tab(*tab_);
    } catch (...) {
      // The tab may already be gone.
    }
  }
  TemporaryTab(const TemporaryTab&) = delete;
  TemporaryTab& operator=(const TemporaryTab&) = delete;
  cdp::Tab& operator*() const { return *tab_; }

 private:
  cdp::Browser& handle_;
  std::shared_ptr<cdp::Tab> tab_;
};

}  // namespace

std::optional<std::string> FileDownloader::_download_single_browser(
    const std::string& url, std::int64_t index, const std::string& filename_pattern,
    const std::string&, const std::optional<std::string>&) {
  return download_browser(url, index, filename_pattern, nullptr);
}

std::optional<std::string> FileDownloader::download_browser(const std::string& url,
                                                            std::int64_t index,
                                                            const std::string& filename_pattern,
                                                            const detail::TaskNames* names) {
  if (!browser_) return std::nullopt;
  const auto& logger = get_logger();
  if (!utils::is_web_url(url)) {
    logger.warning(
        escape_controls("Skipped, not an http or https address: " + utils::redact_url(url)));
    return std::nullopt;
  }
  const HeaderList no_type = {{"Content-Type", ""}};
  // Writes bytes already in memory under the pattern's name.
  const auto save = [&](const std::string& bytes, const HeaderList& headers) {
    const std::string name = _generate_filename(url, index, filename_pattern, headers);
    const std::string path = detail::final_path_for(save_path_text_, name, names);
    auto hold = state_->locks.acquire(path);
    detail::PartFile file;
    file.open(path);
    file.write(bytes);
    file.commit();
    return path;
  };

  try {
    // The address as the browser itself writes it, which is also how its tabs know the
    // resources they hold.
    const std::string wire = utils::encode_web_url(url);
    const browser::DevtoolsHandles* devtools = browser_->capabilities().devtools;

    // The resource as the driver's own tab already holds it.
    if (const auto tab = devtools != nullptr ? devtools->tab() : nullptr) {
      const Json frame = frame_id(*tab);
      try {
        const std::string entries =
            "performance.getEntriesByName(" + quoted_text(wire, /*script_escapes=*/true) + ")";
        if (const auto bytes = resource_bytes(*tab, frame, wire, entries)) {
          const std::string path = save(*bytes, no_type);
          logger.debug(escape_controls("Saved (browser/CDP): " + path));
          return path;
        }
      } catch (const std::exception&) {
        // On to a temporary tab.
      }
    }

    // A temporary tab opened on the address.
    if (const auto handle = devtools != nullptr ? devtools->browser_handle() : nullptr) {
      try {
        TemporaryTab tab(*handle, handle->new_tab());
        (*tab).start();
        for (const char* domain : {"Page", "Runtime", "Network"}) {
          try {
            (*tab).call_method(std::string(domain) + ".enable");
          } catch (const std::exception&) {
            // Reading works without it.
          }
        }
        // An address the browser would save as a download must not land in its own download
        // folder: without this setting the tab is not used.
        (*tab).call_method("Page.setDownloadBehavior", Json{{"behavior", "deny"}});
        (*tab).call_method("Page.navigate", Json{{"url", wire}});
        const auto deadline = std::chrono::steady_clock::now() + tab_ready_timeout_;
        while (std::chrono::steady_clock::now() < deadline) {
          try {
            const Json reply = (*tab).call_method(
                "Runtime.evaluate",
                Json{{"expression", "document.readyState"}, {"returnByValue", true}});
            const Json& state = member(member(reply, "result"), "value");
            if (state == "complete" || state == "interactive") break;
          } catch (const std::exception&) {
            // Polled again.
          }
          detail::CancelScope::sleep(tab_ready_interval_);
        }
        const Json frame = frame_id(*tab);
        const std::string entries = "performance.getEntriesByType('navigation')";
        if (const auto bytes = resource_bytes(*tab, frame, wire, entries)) {
          const std::string path = save(*bytes, no_type);
          logger.debug(escape_controls("Saved (browser/CDP-tab): " + path));
          return path;
        }
      } catch (const std::exception&) {
        // On to the fetch in the page.
      }
    }

    // A fetch in the driver's page, with the page's credentials.
    const Json result =
        browser_->eval_js(kFetchHead + single_quoted_script_text(wire) + kFetchTail);
    if (result.is_object() && !result.empty() && truthy(member(result, "ok"))) {
      const Json& ct = member(result, "ct");
      const HeaderList headers = {{"Content-Type", ct.is_string() ? ct.get<std::string>() : ""}};
      const std::string name = _generate_filename(url, index, filename_pattern, headers);
      const std::string path = detail::final_path_for(save_path_text_, name, names);
      auto hold = state_->locks.acquire(path);
      detail::PartFile file;
      file.open(path);
      const Json& b64 = member(result, "b64");
      if (!b64.is_string()) throw KeyError("'b64'");
      file.write(detail::base64_decode(b64.get_ref<const std::string&>()));
      file.commit();
      logger.debug(escape_controls("Saved (browser): " + path));
      return path;
    }
    const Json status = result.is_object() ? member(result, "status") : Json(nullptr);
    logger.error(escape_controls("Browser fetch failed for " + utils::redact_url(url) +
                                 ": status=" + text_form(status)));
    return std::nullopt;
  } catch (const std::exception& e) {
    logger.error(
        escape_controls("Browser download error for " + utils::redact_url(url) + ": " + e.what()));
    return std::nullopt;
  }
}

}  // namespace gleanstack::writer

/*
 * Finds a session library, turns its session class into a factory and runs a browser session made
 * by it. load_agent_library() tries the candidate paths in turn, session_factory_of() wraps the
 * class found, and start() makes the session, starts it, applies cookies and settles on a page.
 * The factory stays in make_ for later starts, while s_ holds the session until close(). Session
 * answers may be pending, so they are run to completion before the next step.
 */
#include "gleanstack/browser/agentic_web_driver.h"

#include <dlfcn.h>

#include <exception>
#include <string_view>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {
namespace fs = std::filesystem;
namespace {

// How an error is written in the lookup failure's text: Kind('message').
std::string error_repr(std::string_view kind, const std::string& message) {
  return std::string(kind) + "(" + repr_form(Json(message)) + ")";
}

// A library that was opened but is not kept.
struct LibraryHandle {
  void* handle = nullptr;
  ~LibraryHandle() {
    if (handle != nullptr) dlclose(handle);
  }
  void* release() { return std::exchange(handle, nullptr); }
};

}  // namespace

std::vector<fs::path> default_session_libraries() {
  std::vector<fs::path> places;
  Dl_info info{};
  // dladdr() tells which file this function was loaded from, so the first candidate moves with the
  // installation: for /opt/a/libx.so the folder is /opt/a.
  if (dladdr(reinterpret_cast<void*>(&default_session_libraries), &info) != 0 &&
      info.dli_fname != nullptr) {
    places.push_back(fs::path(info.dli_fname).parent_path() / kAgentBrowserLibraryFile);
  }
  places.push_back(fs::path(GLEANSTACK_INSTALL_LIBDIR) / kAgentBrowserLibraryFile);
  return places;
}

agent::Tool AgentLibrary::tool(const std::string& name) const {
  // Searched in export order, so the first of two tools with the same name wins.
  for (const auto& [tool_name, tool] : tools) {
    if (tool_name == name) return tool;
  }
  throw KeyError(repr_form(Json(name)));
}

AgentLibrary load_agent_library(const std::vector<fs::path>& places) {
  // Stays in the final message when places is empty, since no attempt replaces it.
  std::string last_error = "None";
  for (const fs::path& place : places) {
    dlerror();
    // RTLD_NOW resolves undefined functions at once, so a library with a missing dependency fails
    // here and the next place is tried, not in the middle of a session.
    LibraryHandle library{dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL)};
    if (library.handle == nullptr) {
      const char* err = dlerror();
      last_error =
          error_repr("ImportError", err != nullptr ? err : "cannot load " + place.string());
      continue;
    }
    const auto entry =
        reinterpret_cast<agent::LibraryEntryFn>(dlsym(library.handle, agent::kLibraryEntryPoint));
    const agent::LibraryExports* exports = entry != nullptr ? entry() : nullptr;
    const agent::SessionClassExport* found = nullptr;
    if (exports != nullptr && exports->classes != nullptr) {
      for (std::size_t i = 0; i < exports->class_count && found == nullptr; ++i) {
        const agent::SessionClassExport& c = exports->classes[i];
        if (c.name != nullptr && c.make != nullptr &&
            std::string_view(c.name) == agent::kSessionClassName) {
          found = &c;
        }
      }
    }
    if (found == nullptr) {
      last_error =
          error_repr("AttributeError", "module '" + place.string() + "' has no attribute '" +
                                           agent::kSessionClassName + "'");
      // Leaving the iteration destroys the handle, which closes the rejected library.
      continue;
    }
    AgentLibrary out{.path = place, .make = found->make, .tools = {}};
    if (exports->tools != nullptr) {
      for (std::size_t i = 0; i < exports->tool_count; ++i) {
        const agent::ToolExport& t = exports->tools[i];
        if (t.name != nullptr && t.call != nullptr) out.tools.emplace_back(t.name, t.call);
      }
    }
    // Sessions run the library's code for as long as they live: it stays loaded.
    library.release();
    return out;
  }
  throw RuntimeError(
      "未能自动解析 `browser_use` 的 BrowserSession。\n"
      "请确认已安装并可导入 `browser_use` 包，或在构造 AgenticWebDriver 时手动传入 "
      "session_factory。\n"
      "最后一次导入错误：" +
      last_error);
}

agent::SessionFactory session_factory_of(agent::SessionPtr (*make)(const LoginProfile* profile)) {
  return [make](const std::optional<LoginProfile>& profile) -> agent::SessionPtr {
    if (!profile) return make(nullptr);
    try {
      // Only a TypeError leads to the fallback; other errors reach the caller.
      return make(&*profile);
    } catch (const TypeError&) {
      // A class that takes no profile: built bare, the profile handed over afterwards.
      agent::SessionPtr session = make(nullptr);
      // A failing set_profile() is ignored, so the session is returned even if it never took the
      // profile.
      try {
        if (session) session->set_profile(profile);
      } catch (const std::exception&) {
      }
      return session;
    }
  };
}

// ---- the driver -----------------------------------------------------------------------------

AgenticWebDriver::AgenticWebDriver(agent::SessionFactory session_factory,
                                   AgenticWebDriverOptions options)
    : make_(std::move(session_factory)),
      init_profile_id_(std::move(options.profile_id)),
      default_cookie_domain_(std::move(options.default_cookie_domain)),
      session_libraries_(std::move(options.session_libraries)) {
  // The initialisers moved other fields out of options but left cookies alone, so it can still be
  // read here.
  if (!options.cookies.is_null() && !options.cookies.is_array()) {
    raise_kind_error("cookies", "list or None", options.cookies);
  }
  init_cookies_ = options.cookies.is_array() ? std::move(options.cookies) : Json::array();
}

AgenticWebDriver::~AgenticWebDriver() {
  // close() passes on the session's error, and an exception leaving a destructor would end the
  // process.
  try {
    close();
  } catch (...) {
    // The session is let go in any case.
  }
}

agent::SessionFactory AgenticWebDriver::resolve_default_session_factory(
    const std::vector<fs::path>& places) {
  // Only the make pointer is kept; it remains callable because the loader leaves the library open.
  return session_factory_of(load_agent_library(places).make);
}

void AgenticWebDriver::start(const std::optional<LoginProfile>& given) {
  std::optional<LoginProfile> profile = given;
  // Either setting is enough: a profile_id of "a" without cookies gives a profile with an empty
  // cookie list, while an empty profile_id counts as unset.
  if (!profile && (!init_cookies_.empty() || (init_profile_id_ && !init_profile_id_->empty()))) {
    profile = LoginProfile{.kind = "cookie_jar", .cookies = init_cookies_};
  }
  if (!make_) make_ = resolve_default_session_factory(session_libraries_);
  // Stored before it is started, so a session whose start fails is still held and close() can
  // reach it.
  s_ = make_(profile);
  if (s_ && s_->has(agent::SessionMember::kStart)) agent::run_to_completion(s_->start());
  if (profile && truthy(profile->cookies)) {
    try {
      set_cookies(profile->cookies);
    } catch (const std::exception&) {
      // A profile's cookies never keep the session from starting.
    }
  }
  ensure_page();
}

void AgenticWebDriver::close() {
  if (!s_) return;
  // s_ is emptied before the session's close() runs, so if that raises, the driver already holds
  // no session and a second close() does nothing.
  const agent::SessionPtr session = std::move(s_);
  s_ = nullptr;
  if (session->has(agent::SessionMember::kClose)) agent::run_to_completion(session->close());
}

void AgenticWebDriver::ensure() const {
  if (!s_) throw RuntimeError("AgenticWebDriver not started");
}

agent::PagePtr AgenticWebDriver::ensure_page() {
  ensure();
  agent::PagePtr page;
  // A missing member (nullopt) and a member without a page (null pointer) both pass on to the next
  // name. The last branch may store a null pointer, which the test below catches.
  if (const auto p = s_->page(); p && *p) {
    page = *p;
  } else if (const auto q = s_->agent_current_page(); q && *q) {
    page = *q;
  } else if (const auto r = s_->current_page()) {
    page = *r;
  }
  if (!page && s_->has(agent::SessionMember::kNewPage)) {
    page = agent::run_to_completion(s_->new_page());
    // The new page is returned even when the session cannot record it as current.
    try {
      s_->set_page(page);
    } catch (const std::exception&) {
    }
  }
  if (!page) throw RuntimeError("AgenticWebDriver: 无可用的 Page（new_page 也失败）");
  return page;
}

}  // namespace gleanstack::browser

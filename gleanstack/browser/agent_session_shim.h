// A stand-alone agent browser session that drives no browser: every operation succeeds at once
// with a fixed or remembered value. make_session is a session factory of the agentic driver's
// shape; a driver started on this session fails for want of a page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gleanstack/browser/agent_session.h"
#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser::agent_session_shim {

class BrowserSession : public agent::Session {
 public:
  // Page state.
  struct DomService {
    // {"html": "<html></html>" or none, "dom": a new empty map or none}.
    static Json get_state(bool html = true, bool dom = true);
  };
  // Page actions: each does nothing.
  struct DomActions {
    static void click(const std::string& selector);
    static void click_xpath(const std::string& xpath);
    static void type(const std::string& selector, const std::string& text, bool clear = true);
    static void scroll(const Json& to = "end");
    static void select_frame(const Json& selector_or_index);
  };
  // One cookie list for the whole process, shared by every session.
  struct Cookies {
    // Replaces the list by the items of `cookies` (the keys of a map); none or anything empty
    // empties it. TypeError for a value that holds no items.
    static void set_many(const Json& cookies);
    // A copy of the list.
    static Json get_all();
  };
  // Script evaluation: nothing is run.
  struct Runtime {
    static bool evaluate(const std::string& script);
  };

  static constexpr DomService dom_service{};
  static constexpr DomActions dom_actions{};
  static constexpr Cookies cookies{};
  static constexpr Runtime runtime{};

  explicit BrowserSession(std::optional<LoginProfile> profile = std::nullopt)
      : profile(std::move(profile)) {}

  // No page can be made.
  bool has(agent::SessionMember member) const override {
    return member != agent::SessionMember::kNewPage;
  }
  agent::Later<void> start() override { return {}; }
  agent::Later<void> close() override { return {}; }
  void set_profile(const std::optional<LoginProfile>& given) override { profile = given; }

  // Remembers `url` as the address and the title; `wait` is not used.
  void navigate(const std::string& url, const std::string& wait = "networkidle");
  // An empty byte string.
  std::string screenshot(const Json& fullpage = true) const;

  std::optional<LoginProfile> profile;  // kept, never read
  std::string current_url;
  std::string title;
};

// A new stub session with the profile.
std::shared_ptr<BrowserSession> make_session(
    const std::optional<LoginProfile>& profile = std::nullopt);

}  // namespace gleanstack::browser::agent_session_shim

// A session library for the lookup tests, built several times from this one source:
//   FIXTURE_TAG              what the library's page answers to every script, e.g. "a"
//   FIXTURE_CLASS_NAME       the name its session class is exported under (default
//                            "BrowserSession")
//   FIXTURE_REFUSES_PROFILE  its class takes no profile when built (TypeError)
//   FIXTURE_NO_ENTRY         the library defines no entry at all
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/browser/agent_session.h"

#ifndef FIXTURE_NO_ENTRY

namespace {

using gleanstack::Json;
using gleanstack::LoginProfile;
namespace agent = gleanstack::browser::agent;

#ifndef FIXTURE_CLASS_NAME
#define FIXTURE_CLASS_NAME "BrowserSession"
#endif

// Answers every script with what it knows of its session: "<tag>:<profile kind>:<how>".
class FixturePage : public agent::Page {
 public:
  explicit FixturePage(std::string answer) : answer_(std::move(answer)) {}
  std::string url() const override { return "fixture:" FIXTURE_TAG; }
  agent::Later<Json> evaluate(const std::string&) override { return Json(answer_); }

 private:
  std::string answer_;
};

class FixtureSession : public agent::Session {
 public:
  FixtureSession(std::optional<LoginProfile> profile, std::string how)
      : profile_(std::move(profile)), how_(std::move(how)) {}
  bool has(agent::SessionMember member) const override {
    return member != agent::SessionMember::kNewPage;
  }
  agent::Later<void> start() override { return {}; }
  agent::Later<void> close() override { return {}; }
  std::optional<agent::PagePtr> page() const override {
    return std::make_shared<FixturePage>(std::string(FIXTURE_TAG) + ":" +
                                         (profile_ ? profile_->kind : "None") + ":" + how_);
  }
  void set_profile(const std::optional<LoginProfile>& profile) override {
    profile_ = profile;
    how_ = "attribute";
  }

 private:
  std::optional<LoginProfile> profile_;
  std::string how_;
};

agent::SessionPtr make(const LoginProfile* profile) {
#ifdef FIXTURE_REFUSES_PROFILE
  if (profile != nullptr) {
    throw gleanstack::TypeError("BrowserSession.__init__() got an unexpected keyword argument");
  }
#endif
  return std::make_shared<FixtureSession>(
      profile != nullptr ? std::optional<LoginProfile>(*profile) : std::nullopt, "keyword");
}

const agent::SessionClassExport kClasses[] = {{FIXTURE_CLASS_NAME, &make}};
const agent::LibraryExports kExports{kClasses, std::size(kClasses), nullptr, 0};

}  // namespace

extern "C" const agent::LibraryExports* gleanstack_agent_browser_library() { return &kExports; }

#else

extern "C" int agent_library_fixture_without_entry() { return 0; }

#endif

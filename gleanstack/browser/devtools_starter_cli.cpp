// The command line gleanstack-start-chrome.
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gleanstack/browser/devtools_starter.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {
namespace {

constexpr const char* kProgram = "gleanstack-start-chrome";

// How long the command watches the browser for an early failure.
constexpr std::chrono::milliseconds kStartCheck{1000};

constexpr const char* kUsage =
    "usage: gleanstack-start-chrome [-h] [--port PORT] [--profile PROFILE]\n"
    "                               [--headless] [--no-headless] [--incognito]\n"
    "                               [--chrome-path CHROME_PATH]\n";

constexpr const char* kHelp =
    "\n"
    "Start Chrome with CDP remote debugging\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --port PORT           Remote debugging port\n"
    "  --profile PROFILE     User data dir\n"
    "  --headless            Use headless mode\n"
    "  --no-headless         Force non-headless mode\n"
    "  --incognito           Use incognito mode\n"
    "  --chrome-path CHROME_PATH\n"
    "                        Explicit Chrome path\n";

// A command line that cannot be used; the text follows "error: ".
struct UsageError {
  std::string message;
};

struct CliArguments {
  std::int64_t port = 9222;
  std::string profile;
  bool headless = false;
  bool no_headless = false;
  bool incognito = false;
  std::string chrome_path;
  bool help = false;
};

// "-5" and "-.5" are values, not options.
bool looks_like_negative_number(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  bool digit = false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] >= '0' && arg[i] <= '9') {
      digit = true;
    } else if (arg[i] != '.') {
      return false;
    }
  }
  return digit;
}

CliArguments parse_arguments(const std::vector<std::string>& args) {
  CliArguments parsed;
  parsed.profile =
      join_path(Platform::kOther, std::filesystem::current_path().string(), {"chrome_cdp_profile"});
  std::vector<std::string> unrecognized;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-' || looks_like_negative_number(arg)) {
      unrecognized.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' ||
                                  looks_like_negative_number(args[i + 1]))) {
        return args[++i];
      }
      throw UsageError{"argument " + name + ": expected one argument"};
    };
    const auto flag = [&](bool& target) {
      if (inline_value)
        throw UsageError{"argument " + name + ": ignored explicit argument " +
                         repr_form(Json(*inline_value))};
      target = true;
    };
    if (name == "-h" || name == "--help") {
      flag(parsed.help);
      return parsed;
    } else if (name == "--port") {
      const std::string text = value();
      try {
        parsed.port = to_int(Json(text));
      } catch (const std::exception&) {
        throw UsageError{"argument --port: invalid int value: " + repr_form(Json(text))};
      }
    } else if (name == "--profile") {
      parsed.profile = value();
    } else if (name == "--chrome-path") {
      parsed.chrome_path = value();
    } else if (name == "--headless") {
      flag(parsed.headless);
    } else if (name == "--no-headless") {
      flag(parsed.no_headless);
    } else if (name == "--incognito") {
      flag(parsed.incognito);
    } else {
      unrecognized.push_back(arg);
    }
  }
  if (!unrecognized.empty()) {
    std::string list;
    for (const auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
    throw UsageError{"unrecognized arguments: " + list};
  }
  return parsed;
}

}  // namespace

int cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CliArguments parsed;
  try {
    parsed = parse_arguments(args);
  } catch (const UsageError& e) {
    err << kUsage << kProgram << ": error: " << e.message << "\n";
    return 2;
  }
  if (parsed.help) {
    out << kUsage << kHelp;
    return 0;
  }

  std::optional<bool> headless;
  if (parsed.headless && parsed.no_headless) {
    err << "同时指定了 --headless 和 --no-headless，使用非头模式" << std::endl;
    headless = false;
  } else if (parsed.headless) {
    headless = true;
  } else if (parsed.no_headless) {
    headless = false;
  }

  ChromeProcess browser = start_chrome_cdp({
      .port = parsed.port,
      .profile_dir = parsed.profile,
      .headless = headless,
      .incognito = parsed.incognito,
      .chrome_path = parsed.chrome_path.empty() ? std::nullopt
                                                : std::optional<std::string>(parsed.chrome_path),
  });
  // A browser that cannot run (not a browser, a profile in use, a missing library) ends at once.
  if (const std::optional<int> code = browser.wait(kStartCheck); code && *code != 0) {
    throw RuntimeError("the browser ended right after its start with exit code " +
                       std::to_string(*code));
  }
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(parsed.port);
  out << "Chrome 已启动，调试端口 " << endpoint << "\n";
  out << "可测试: curl --noproxy '*' " << endpoint << "/json/version" << std::endl;
  return 0;
}

}  // namespace gleanstack::browser

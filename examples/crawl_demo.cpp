// gleanstack-crawl-demo: runs one crawl end to end and prints the result as JSON.
//
// Without --url it serves the sample shop shipped with the repository on 127.0.0.1 (on a
// fixed port, so that its cached plan is found again) and crawls that; without --endpoint it
// starts a headless Chromium of its own, whose output goes to a file, and stops it afterwards.
// With --planner the model service named by the environment plans the crawl. --strategy picks
// any strategy the crawl service found (--help lists them), the site strategies included.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gleanstack/actions/builtin.h"
#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/collect.h"
#include "gleanstack/actions/operators/diagnostics.h"
#include "gleanstack/actions/operators/expand.h"
#include "gleanstack/actions/operators/extraction.h"
#include "gleanstack/actions/operators/pagination.h"
#include "gleanstack/actions/operators/settle_watch.h"
#include "gleanstack/actions/operators/shallow_cards.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/actions/parsing.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/browser/devtools_starter.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/json.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/crawler/document_opener.h"
#include "gleanstack/llm/orchestrator.h"
#include "gleanstack/llm/recipe_store.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/receiver.h"

namespace fs = std::filesystem;
using namespace gleanstack;

namespace {

// The sample shop's port when --shop-port does not name one.
constexpr int kDefaultShopPort = 8741;

// The agent strategy: the model drives the crawl, so it needs --planner.
constexpr const char* kAgentStrategy = "scheme_runner";

constexpr const char* kUsage =
    "usage: gleanstack-crawl-demo [--url URL] [--goal TEXT] [--strategy NAME]\n"
    "                             [--pages N] [--items N] [--plan-cache DIR]\n"
    "                             [--endpoint http://127.0.0.1:PORT] [--shop-dir DIR]\n"
    "                             [--shop-port PORT] [--planner] [--refresh-plan]\n"
    "\n"
    "Runs one crawl and prints the crawl result as JSON on standard output; logs go to\n"
    "standard error.\n"
    "\n"
    "  --url URL         start address (default: the bundled sample shop, served locally)\n"
    "  --goal TEXT       what to collect (default: \"product cards: title and link\")\n"
    "  --strategy NAME   crawl strategy (default: cod_detail); the names the crawl service\n"
    "                    found are listed below. A site strategy (jd_catalog_capture, ...)\n"
    "                    crawls its own site's list pages: give their address with --url;\n"
    "                    scheme_runner lets the model collect and needs --planner\n"
    "  --pages N         page limit (default: 5)\n"
    "  --items N         item limit (default: 100)\n"
    "  --plan-cache DIR  folder of the per-site plan cache\n"
    "                    (default: $XDG_CACHE_HOME/gleanstack/plans or ~/.cache/gleanstack/plans)\n"
    "  --endpoint URL    DevTools endpoint of a running Chromium (default: start one; its own\n"
    "                    output goes to a file, named on standard error when the run fails)\n"
    "  --shop-dir DIR    folder of the sample shop (default: the one shipped with gleanstack)\n"
    "  --shop-port PORT  port of the sample shop on 127.0.0.1 (default: 8741); plans are\n"
    "                    cached per host and port, so a fixed port finds its plan again\n"
    "  --planner         plan the crawl with a model: the planner tries the operations on the\n"
    "                    page and writes the plan, which is cached per site once a crawl with\n"
    "                    it has collected records; the next run of the site asks no model.\n"
    "                    The model service is any OpenAI-compatible one, named by the\n"
    "                    environment:\n"
    "                      OPENAI_BASE_URL  its address, e.g. https://api.openai.com/v1\n"
    "                      OPENAI_MODEL     the model to ask\n"
    "                      OPENAI_API_KEY   its key (may be empty for a local service)\n"
    "                    Without it the sample shop is crawled with its own plan.\n"
    "  --refresh-plan    drop the site's cached plan and plan again (with --planner: ask the\n"
    "                    model; without: the fixed fallback plan)\n";

struct Options {
  std::optional<std::string> url;
  std::string goal = "product cards: title and link";
  std::string strategy = "cod_detail";
  std::int64_t pages = 5;
  std::int64_t items = 100;
  std::optional<fs::path> plan_cache;
  std::optional<std::string> endpoint;
  std::optional<fs::path> shop_dir;
  int shop_port = kDefaultShopPort;
  bool planner = false;
  bool refresh_plan = false;
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The environment does not name the model service that --planner needs.
class ServiceMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::int64_t parse_count(const std::string& option, const std::string& text) {
  try {
    const std::int64_t n = to_int(Json(text));
    if (n >= 1) return n;
  } catch (const std::exception&) {
  }
  throw UsageError(option + " needs a whole number of at least 1, not '" + text + "'");
}

int parse_port(const std::string& option, const std::string& text) {
  try {
    const std::int64_t n = to_int(Json(text));
    if (n >= 1 && n <= 65535) return static_cast<int>(n);
  } catch (const std::exception&) {
  }
  throw UsageError(option + " needs a port number from 1 to 65535, not '" + text + "'");
}

Options parse_args(const std::vector<std::string>& args) {
  Options opt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    if (name == "--help" || name == "-h") {
      opt.help = true;
    } else if (name == "--url") {
      opt.url = value();
    } else if (name == "--goal") {
      opt.goal = value();
    } else if (name == "--strategy") {
      opt.strategy = value();
    } else if (name == "--pages") {
      opt.pages = parse_count(name, value());
    } else if (name == "--items") {
      opt.items = parse_count(name, value());
    } else if (name == "--plan-cache") {
      opt.plan_cache = fs::path(value());
    } else if (name == "--endpoint") {
      opt.endpoint = value();
    } else if (name == "--shop-dir") {
      opt.shop_dir = fs::path(value());
    } else if (name == "--shop-port") {
      opt.shop_port = parse_port(name, value());
    } else if (name == "--planner" && !inline_value) {
      opt.planner = true;
    } else if (name == "--refresh-plan" && !inline_value) {
      opt.refresh_plan = true;
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  return opt;
}

fs::path default_plan_cache() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "gleanstack" / "plans";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".cache" / "gleanstack" / "plans";
  }
  return fs::temp_directory_path() / "gleanstack-plans";
}

// The sample shop: beside the installed program first, else the source tree's copy.
fs::path default_shop_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path installed =
        exe.parent_path().parent_path() / "share" / "gleanstack" / "sample_shop";
    if (fs::exists(installed / "index.html", ec)) return installed;
  }
  return GLEANSTACK_SAMPLE_SHOP_DIR;
}

// Serves a folder on 127.0.0.1:port for as long as it lives.
class ShopServer {
 public:
  ShopServer(const fs::path& root, int port) : port_(port) {
    if (!fs::exists(root / "index.html")) {
      throw FileNotFoundError("sample shop not found in " + root.string());
    }
    server_.set_mount_point("/", root.string());
    // Address reuse only: a port another program (or another demo) listens on stays theirs.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    errno = 0;
    if (!server_.bind_to_port("127.0.0.1", port_)) {
      const int error = errno;
      const std::string where = "127.0.0.1:" + std::to_string(port_);
      if (error == EADDRINUSE) {
        throw OSError("cannot serve the sample shop on " + where +
                      ": the port is taken (by another program, or by another run of the "
                      "demo); choose another port with --shop-port");
      }
      throw OSError("cannot serve the sample shop on " + where + ": " +
                    (error != 0 ? std::strerror(error) : "bind failed") +
                    "; choose another port with --shop-port");
    }
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      finished_ = true;
    });
    // stop() does nothing to a server whose loop has not begun yet: wait for the loop.
    while (!server_.is_running()) {
      if (finished_) {
        thread_.join();
        throw OSError("cannot serve the sample shop on 127.0.0.1:" + std::to_string(port_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ShopServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  int port_ = 0;
};

// While it lives, this process's standard output and error go to a file, so that a process
// started meanwhile writes there; the process's own streams are flushed on both sides.
class OutputToFile {
 public:
  explicit OutputToFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw OSError("cannot open " + file.string() + ": " + std::strerror(errno));
    flush();
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~OutputToFile() {
    flush();
    if (saved_out_ >= 0) ::dup2(saved_out_, STDOUT_FILENO);
    if (saved_err_ >= 0) ::dup2(saved_err_, STDERR_FILENO);
    if (saved_out_ >= 0) ::close(saved_out_);
    if (saved_err_ >= 0) ::close(saved_err_);
  }
  OutputToFile(const OutputToFile&) = delete;
  OutputToFile& operator=(const OutputToFile&) = delete;

 private:
  static void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A headless Chromium started for this run, in a temporary folder of its own that holds its
// profile and its output ("browser.log"). It dies with this program; it is stopped with every
// process it started, and then the folder is removed, all but the output when keep_output()
// was called.
class OwnBrowser {
 public:
  // `kept_output` receives the path of the browser's output when it is kept.
  explicit OwnBrowser(std::optional<fs::path>& kept_output) : kept_output_(kept_output) {
    std::string tmpl = (fs::temp_directory_path() / "gleanstack-demo-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw OSError("cannot make a temporary folder");
    base_ = tmpl;
    try {
      start();
    } catch (const std::exception&) {
      keep_output();
      stop();
      throw;
    } catch (...) {  // an interrupt
      stop();
      throw;
    }
  }
  ~OwnBrowser() { stop(); }
  const std::string& endpoint() const { return endpoint_; }

  // The run failed: the browser's output stays, and its path is reported.
  void keep_output() {
    keep_output_ = true;
    kept_output_ = output();
  }

 private:
  fs::path output() const { return base_ / "browser.log"; }

  void start() {
    const fs::path profile = base_ / "profile";
    browser::ChromeLaunchOptions launch;
    launch.port = 0;  // the browser picks a free port and writes it to DevToolsActivePort
    launch.profile_dir = profile.string();
    launch.headless = true;
    launch.die_with_parent = true;
    {
      // The browser and the script that launches it write to the file, not to the terminal.
      const OutputToFile to_file(output());
      process_.emplace(browser::start_chrome_cdp(launch));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(profile / "DevToolsActivePort");
      int port = 0;
      if (in >> port && port > 0) {
        endpoint_ = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      if (process_->poll()) break;
      sleep_ms(100);
    }
    throw RuntimeError("Chromium did not open its debugging port");
  }

  // Never throws and is never interrupted: it runs while an error or an interrupt unwinds.
  void stop() noexcept {
    try {
      if (process_) {
        const pid_t pid = process_->pid();
        // The profile is thrown away: a short grace for a clean exit is enough.
        if (!process_->stop_group(std::chrono::seconds(1))) {
          std::cerr << "gleanstack-crawl-demo: processes of the browser (group " << pid
                    << ") are still running\n";
        }
        process_.reset();
      }
      if (!base_.empty()) {
        // Only now: the browser's helpers write into the profile until they are gone.
        remove_folder(browser_temp_folder(), "the browser's temporary folder");
        if (keep_output_) {
          remove_folder(base_ / "profile", "the browser profile");
        } else {
          remove_folder(base_, "the browser's folder");
        }
        base_.clear();
      }
    } catch (const std::exception& e) {
      std::cerr << "gleanstack-crawl-demo: cannot stop the browser: " << e.what() << "\n";
    }
  }

  // Chromium keeps its singleton socket in a folder of its own in the temporary folder and
  // links it from the profile; empty when there is none.
  fs::path browser_temp_folder() const {
    std::error_code ec;
    const fs::path socket = fs::read_symlink(base_ / "profile" / "SingletonSocket", ec);
    if (ec || !socket.parent_path().filename().string().starts_with("org.chromium.Chromium.")) {
      return {};
    }
    return socket.parent_path();
  }

  static void remove_folder(const fs::path& folder, const char* what) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) {
      std::cerr << "gleanstack-crawl-demo: cannot remove " << what << " " << folder.string() << ": "
                << ec.message() << "\n";
    }
  }

  std::optional<fs::path>& kept_output_;
  bool keep_output_ = false;
  fs::path base_;
  std::optional<browser::ChromeProcess> process_;
  std::string endpoint_;
};

// The sample shop comes with its plan (product cards, a "Next" link to the second page); it is
// stored for the shop's address so that the crawl pages through the shop.
void store_shop_plan(const llm::PlanConfigCache& cache, const fs::path& shop_dir,
                     const std::string& url) {
  const fs::path plan = shop_dir / "plan.json";
  if (!fs::exists(plan)) return;
  cache.save(url, llm::PlanConfig::from_dict(parse_json_lenient(read_file(plan))));
}

Json result_json(const crawler::CrawlerResult& result) {
  return Json{{"first", result.first},
              {"pages", result.pages},
              {"plan", result.plan},
              {"report", result.report},
              {"extras", result.extras}};
}

// The model service from OPENAI_BASE_URL, OPENAI_MODEL and OPENAI_API_KEY; the address and the
// model are required.
llm::ModelServiceConfig model_service() {
  llm::ModelServiceConfig service = llm::ModelServiceConfig::from_env();
  const char* missing = service.base_url.empty() ? "OPENAI_BASE_URL"
                        : service.model.empty()  ? "OPENAI_MODEL"
                                                 : nullptr;
  if (missing != nullptr) {
    throw ServiceMissing(std::string("--planner needs a model service: ") + missing +
                         " is not set (OPENAI_BASE_URL: the address of an OpenAI-compatible "
                         "service such as https://api.openai.com/v1; OPENAI_MODEL: the model; "
                         "OPENAI_API_KEY: its key)");
  }
  return service;
}

// The usage text, followed by the strategy names the crawl service found.
std::string usage(const crawler::CrawlerRegistry& strategies) {
  std::string text = kUsage;
  text += "\nStrategies found by the crawl service:\n";
  for (const std::string& name : strategies.list()) text += "  " + name + "\n";
  return text;
}

// The crawl itself, through the browser at `endpoint`; prints the result.
int crawl(const Options& opt, crawler::CrawlerService& service, const std::string& endpoint,
          const std::string& url, const std::optional<fs::path>& shop_dir,
          const std::optional<llm::ModelServiceConfig>& model) {
  auto driver = std::make_shared<browser::DevtoolsDriver>(endpoint);
  auto opener = std::make_shared<crawler::DocumentOpener>(driver);
  auto registry = std::make_shared<actions::ActionRegistry>();
  registry->register_all(actions::BUILTINS);
  registry->register_all(actions::VISIT_SPECS);
  registry->register_all(actions::DIAGNOSTIC_SPECS);
  registry->register_all(actions::SHALLOW_CARDS_SPECS);
  registry->register_spec(actions::PAGINATE_SPEC);
  registry->register_spec(actions::SETTLE_WATCH_SPEC);
  registry->register_all(actions::EXPAND_SPECS);
  registry->register_all(actions::COLLECT_SPECS);
  registry->register_all(actions::EXTRACTION_SPECS);
  registry->register_all(actions::PARSING_SPECS);
  auto executor = std::make_shared<actions::ActionExecutor>(registry);

  crawler::CrawlerContext ctx;
  ctx.fetcher = opener;
  ctx.registry = registry;
  ctx.executor = executor;
  ctx.recipe_store =
      std::make_shared<llm::PlanConfigCache>(opt.plan_cache.value_or(default_plan_cache()));
  ctx.force_plan_refresh = opt.refresh_plan;
  if (model) {
    // The planner registers its agent tools into the registry the executor runs.
    ctx.orchestrator = std::make_shared<llm::Orchestrator>(
        std::make_shared<config::ModelSettings>(), registry, nullptr, *model);
  } else if (shop_dir && !opt.refresh_plan) {
    store_shop_plan(*ctx.recipe_store, *shop_dir, url);
  }

  service.ctx = ctx;
  // The task is built before a strategy sees it: the agent strategy takes only a finished task.
  CrawlTask task = Collector().collect(url, opt.goal).get();
  crawler::CrawlerResult result;
  try {
    result = service.run(opt.strategy, std::move(task), opt.pages, opt.items);
  } catch (...) {
    try {
      opener->close();
    } catch (const std::exception&) {
    }
    throw;
  }
  std::cout << json_text(result_json(result), /*ensure_ascii=*/false, 2) << std::endl;
  return 0;
}

// `browser_output`: set to the file of the browser's output when the run failed and kept it.
int run(const Options& opt, std::optional<fs::path>& browser_output) {
  if (opt.help) {
    // The help comes alone: the info lines of the strategy discovery are left out.
    logging::package_backend()->set_level(spdlog::level::warn);
    std::cout << usage(*crawler::CrawlerService(crawler::CrawlerContext{}).registry);
    return 0;
  }
  // The service finds its strategies at once; its context is filled in before the crawl.
  crawler::CrawlerService service{crawler::CrawlerContext{}};
  const std::vector<std::string> names = service.registry->list();
  if (std::find(names.begin(), names.end(), opt.strategy) == names.end()) {
    std::string known;
    for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
    throw UsageError("unknown strategy '" + opt.strategy + "'; the crawl service found: " + known);
  }
  if (opt.strategy == kAgentStrategy && !opt.planner) {
    throw UsageError("--strategy " + opt.strategy +
                     " needs --planner: the model collects the records through its tool calls");
  }

  std::optional<llm::ModelServiceConfig> model;
  if (opt.planner) model = model_service();  // before anything is started

  std::optional<ShopServer> shop;
  std::optional<fs::path> shop_dir;
  std::string url;
  if (opt.url) {
    url = *opt.url;
  } else {
    shop_dir = opt.shop_dir.value_or(default_shop_dir());
    shop.emplace(*shop_dir, opt.shop_port);
    url = shop->url("/index.html");
  }

  std::optional<OwnBrowser> own_browser;
  std::string endpoint;
  if (opt.endpoint) {
    endpoint = *opt.endpoint;
  } else {
    own_browser.emplace(browser_output);
    endpoint = own_browser->endpoint();
  }
  try {
    return crawl(opt, service, endpoint, url, shop_dir, model);
  } catch (const std::exception&) {
    if (own_browser) own_browser->keep_output();
    throw;
  }
}

// Set by the SIGHUP handler: the termination under way came from a SIGHUP.
volatile sig_atomic_t g_hangup = 0;

extern "C" void on_sighup(int) {
  g_hangup = 1;
  request_termination();
}

// A SIGHUP stops a run as a SIGTERM does; one the process inherited as ignored stays ignored.
void install_hangup_handler() {
  struct sigaction old {};
  if (::sigaction(SIGHUP, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_sighup;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP stop a run, so the browser and its folder are cleaned up;
  // SIGTERM and SIGHUP also end the render waits that a Ctrl-C only cuts short.
  install_interrupt_handler();
  install_termination_handler();
  install_hangup_handler();
  std::optional<fs::path> browser_output;
  try {
    return run(parse_args(std::vector<std::string>(argv + 1, argv + argc)), browser_output);
  } catch (const UsageError& e) {
    std::cerr << kUsage << "\ngleanstack-crawl-demo: error: " << e.what() << "\n";
    return 2;
  } catch (const ServiceMissing& e) {
    std::cerr << "gleanstack-crawl-demo: error: " << e.what() << "\n";
    return 2;
  } catch (const Interrupted& e) {
    std::cerr << "gleanstack-crawl-demo: interrupted\n";
    return 128 + (e.user_break() ? SIGINT : g_hangup != 0 ? SIGHUP : SIGTERM);
  } catch (const std::exception& e) {
    std::cerr << "gleanstack-crawl-demo: error: " << e.what() << "\n";
    if (browser_output) {
      std::cerr << "gleanstack-crawl-demo: the browser's own output is in "
                << browser_output->string() << "\n";
    }
    return 1;
  }
}

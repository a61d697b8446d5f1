/*
 * Keeps crawl strategies by name and runs the one asked for. Construction fills the registry in a
 * fixed order: the built-in strategy first, then those a shared library exports through a table,
 * so a library cannot take a name already present. A library that cannot be loaded leaves the
 * service usable with what it has. A run looks up the strategy and hands it the task, both limits
 * and the service's context; planning and execution belong to the strategy.
 */
#include "gleanstack/crawler/crawler.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/crawler_internal.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {
namespace fs = std::filesystem;
namespace {

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Loads a strategies package; a failure is an import error.
void* load_package(const fs::path& package) {
  // Clears an older error text, so the one read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW resolves undefined symbols at load, so a missing function fails here and not in the
  // middle of a crawl.
  void* handle = dlopen(package.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    throw ImportError(err != nullptr ? err : "cannot load " + package.string());
  }
  // Packages stay loaded for the life of the process: the instances they build run their code.
  return handle;
}

}  // namespace

// ---- registry ----

void CrawlerRegistry::register_strategy(std::shared_ptr<CrawlerStrategy> strategy) {
  if (!strategy) throw AttributeError("'NoneType' object has no attribute 'name'");
  // Taken before the pointer is moved away; it is the key from then on, whatever name() answers
  // later.
  std::string name = strategy->name();
  for (auto& entry : strategies_) {
    if (entry.first == name) {
      // Keeps the slot: registering b again in a, b, c leaves the order unchanged.
      entry.second = std::move(strategy);
      return;
    }
  }
  strategies_.emplace_back(std::move(name), std::move(strategy));
}

std::shared_ptr<CrawlerStrategy> CrawlerRegistry::get(const std::string& name) const {
  for (const auto& entry : strategies_) {
    if (entry.first == name) return entry.second;
  }
  throw LookupError("Crawler strategy not found: " + name);
}

std::vector<std::string> CrawlerRegistry::list() const {
  std::vector<std::string> names;
  names.reserve(strategies_.size());
  for (const auto& entry : strategies_) names.push_back(entry.first);
  return names;
}

// ---- service ----

CrawlerService::CrawlerService(CrawlerContext context,
                               std::shared_ptr<CrawlerRegistry> strategy_registry)
    : CrawlerService(std::move(context), std::move(strategy_registry),
                     default_strategies_package()) {}

CrawlerService::CrawlerService(CrawlerContext context,
                               std::shared_ptr<CrawlerRegistry> strategy_registry,
                               const fs::path& strategies_package)
    : ctx(std::move(context)),
      registry(strategy_registry ? std::move(strategy_registry)
                                 : std::make_shared<CrawlerRegistry>()) {
  // A registry passed in by the host is shared, so what is added here shows there too, and its own
  // cod_detail is kept.
  if (!contains_name(registry->list(), std::string(CODDetailCrawler::kName))) {
    registry->register_strategy(std::make_shared<CODDetailCrawler>());
  }
  register_business_strategies(strategies_package);
}

fs::path CrawlerService::default_strategies_package() {
  static const char* const kFile = "libgleanstack_strategies.so";
  Dl_info info{};
  // Finds the file this very function was loaded from: /opt/x/libcore.so gives
  // /opt/x/libgleanstack_strategies.so. Failing that, the bare name is left to the loader's search
  // path.
  if (dladdr(reinterpret_cast<void*>(&CrawlerService::default_strategies_package), &info) != 0 &&
      info.dli_fname != nullptr) {
    return fs::path(info.dli_fname).parent_path() / kFile;
  }
  return kFile;
}

void CrawlerService::register_business_strategies(const fs::path& package) {
  void* handle = nullptr;
  try {
    handle = load_package(package);
  } catch (const ImportError& e) {
    logging::get_logger().warning(std::string("[CrawlerService] Failed to import strategies package: ") +
                             e.what());
    return;
  }
  auto entry_point = reinterpret_cast<StrategiesEntryFn>(dlsym(handle, kStrategiesEntryPoint));
  if (entry_point == nullptr) return;  // no export list: exports nothing
  const StrategyExportList* exports = entry_point();
  if (exports == nullptr || exports->entries == nullptr) return;

  for (std::size_t i = 0; i < exports->count; ++i) {
    const StrategyExport& item = exports->entries[i];
    const std::string entry = item.entry != nullptr ? item.entry : "None";
    // Guarded per entry, so a factory that throws loses its own strategy and the loop goes on.
    try {
      if (item.factory == nullptr) continue;
      std::shared_ptr<CrawlerStrategy> instance = item.factory();
      if (!instance) continue;
      const std::string name = instance->name();
      if (name.empty()) continue;
      // Checked here because register_strategy would replace the holder; of two entries with one
      // name the first wins.
      if (!contains_name(registry->list(), name)) {
        registry->register_strategy(std::move(instance));
        logging::get_logger().info("[CrawlerService] Registered business strategy: " + name + " (" +
                              entry + ")");
      } else {
        logging::get_logger().info("[CrawlerService] Strategy already registered: " + name);
      }
    } catch (const std::exception& e) {
      logging::get_logger().warning("[CrawlerService] Failed to register strategy " + entry + ": " +
                               e.what());
    }
  }
}

CrawlerResult CrawlerService::run(const std::string& strategy, TaskInput task,
                                  std::int64_t page_limit, std::int64_t item_limit) {
  // This shared pointer keeps the strategy alive through the run, even if its name is registered
  // anew meanwhile.
  std::shared_ptr<CrawlerStrategy> chosen = registry->get(strategy);
  logging::get_logger().info("[CrawlerService] Running strategy: " + strategy);
  return chosen->run(std::move(task), page_limit, item_limit, ctx);
}

}  // namespace gleanstack::crawler

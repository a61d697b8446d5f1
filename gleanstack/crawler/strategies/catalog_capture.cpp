#include "gleanstack/crawler/strategies/catalog_capture.h"

#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {
namespace {

const logging::Logger& logger() {
  static const logging::Logger& l = logging::get_logger();
  return l;
}

}  // namespace

void wait_after_open(const CrawlerContext& /*ctx*/, std::int64_t seconds) {
  logger().info("[CatalogCapture] Sleep " + std::to_string(seconds) +
                "s after open for full rendering...");
  if (seconds < 0) throw ValueError("sleep length must be non-negative");
  try {
    sleep_seconds(static_cast<double>(seconds));
  } catch (const Interrupted&) {
    logger().warning("[CatalogCapture] Sleep interrupted by user");
  }
}

}  // namespace gleanstack::crawler

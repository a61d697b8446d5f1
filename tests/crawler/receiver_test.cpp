/*
 * Pins down how a collect call becomes a CrawlTask: the call returns a deferred future, and get()
 * then builds the task on the calling thread. The tests compare its fields with the arguments
 * passed in.
 */
#include "gleanstack/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

namespace gleanstack {
namespace {

// The argument kinds are fixed at compile time: texts for url and what, text or none for where.
static_assert(!std::is_invocable_v<decltype(&Collector::collect), const Collector&, std::string,
                                   int, std::optional<std::string>, std::shared_ptr<CrawlOptions>>);
// A member function pointer carries no default arguments, so all four are spelled out; with fewer,
// the check would pass for the wrong reason.
static_assert(!std::is_invocable_v<decltype(&Collector::collect), const Collector&, std::string,
                                   std::string, int, std::shared_ptr<CrawlOptions>>);

TEST(Collector, BuildsTheTaskWhenRun) {
  const Collector collector;
  std::future<CrawlTask> pending = collector.collect("https://a.example/", "items");
  // A zero wait only queries the state; deferred means nothing has run yet.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::deferred);
  const CrawlTask task = pending.get();
  EXPECT_EQ(task.url, "https://a.example/");
  EXPECT_EQ(task.what, "items");
  EXPECT_FALSE(task.where.has_value());
  // Stops the test here on null, before the next check dereferences it.
  ASSERT_NE(task.options, nullptr);
  EXPECT_EQ(task.options->wait_for, CrawlOptions{}.wait_for);

  // Every task without options gets its own default options.
  const CrawlTask other = collector.collect("https://a.example/", "items", std::nullopt).get();
  ASSERT_NE(other.options, nullptr);
  // The first task still holds its options, so a reused address cannot blur this comparison.
  EXPECT_NE(other.options, task.options);
  EXPECT_FALSE(other.where.has_value());
}

TEST(Collector, CarriesValuesUnchanged) {
  const Collector collector;
  auto options = std::make_shared<CrawlOptions>();
  const CrawlTask task = collector.collect("", "", "", options).get();
  EXPECT_EQ(task.url, "");
  EXPECT_EQ(task.what, "");
  // An optional without a value never equals a text, so this also shows that where is set.
  EXPECT_EQ(task.where, "");
  // Compares pointers: the task must share the caller's object, so an equal copy would fail.
  EXPECT_EQ(task.options, options);

  const CrawlTask spaced = collector.collect(" https://b.example ", " what ", "pg:items").get();
  EXPECT_EQ(spaced.url, " https://b.example ");
  EXPECT_EQ(spaced.what, " what ");
  EXPECT_EQ(spaced.where, "pg:items");
}

}  // namespace
}  // namespace gleanstack

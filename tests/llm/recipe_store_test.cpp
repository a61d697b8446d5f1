/*
 * Exercises a folder of saved plans, one JSON file for each key derived from a URL. Tests call
 * save, load, touch and remove on a cache in a temporary folder, and use path_for to reach the
 * same file directly when they need to damage, link or inspect it. Key derivation comes first
 * because the file names rest on it. A log capture separates outcomes that stay silent, such as a
 * miss, from those that warn; load answers both a miss and a damaged file with an empty optional.
 */
#include "gleanstack/llm/recipe_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::llm {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(PlanConfigCache, KeyFromUrl) {
  struct Case {
    std::string url;
    std::string key;
  };
  // The key is the lowercased host with its port; scheme, user info, path and query play no part.
  // An explicit port is kept even when it is 80, so example.com and example.com:80 are two
  // entries. Without a host the path serves instead, with "/" turned into "_". In
  // "example.com:8080/path" the part before the colon reads as a scheme, which leaves "8080_path".
  const Case cases[] = {
      {"https://Example.COM:8080/a/b?q=1#f", "example.com_8080"},
      {"http://example.com/x", "example.com"},
      {"ftp://example.com/other?y#z", "example.com"},
      {"https://www.example.com/", "www.example.com"},
      {"http://example.com:80/", "example.com_80"},
      {"http://user:pw@Example.com/", "example.com"},
      {"http://[::1]:8080/", "[__1]_8080"},
      {"/var/data/x", "_var_data_x"},
      {"a/b", "a_b"},
      {"example.com:8080/path", "8080_path"},
      {"", "unknown"},
      {"http://   /x", "unknown"},
      {"http://ÄBC.example/", "äbc.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PlanConfigCache::key_from_url(c.url), c.key);
  }
  // An unclosed bracket is an error of its own and does not fall back to "unknown".
  EXPECT_THROW(PlanConfigCache::key_from_url("http://[::1/"), ValueError);
}

TEST(PlanConfigCache, KeysNeverLeaveTheFolder) {
  TempDir dir;
  const PlanConfigCache cache(dir.path() / "cache");
  const std::string hostile[] = {"http://../x",
                                 "http://./",
                                 "../../etc/passwd",
                                 "..",
                                 "/",
                                 "http://a%2F..%2Fb/",
                                 std::string("http://a\0b/", 11),
                                 "http://..:80/"};
  for (const auto& url : hostile) {
    SCOPED_TRACE(url);
    const fs::path path = cache.path_for(url);
    EXPECT_EQ(path.parent_path(), cache.root());
    const std::string name = path.filename().string();
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_NE(name, "..");
    cache.save(url, PlanConfig{});
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  // The one entry is the cache folder itself, so none of the saves above put a file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PlanConfigCache, SaveWritesIndentedJsonWithNonAscii) {
  TempDir dir;
  const PlanConfigCache cache(dir.path() / "a" / ".." / "cache");
  // canonical throws for a missing path, so this also shows that the constructor has made the
  // folder. The "a/.." detour is gone from the root.
  EXPECT_EQ(cache.root(), fs::canonical(dir.path() / "cache"));

  PlanConfig plan;
  plan.list.fields = Json::array({"标题", "link"});
  plan.notes = "tab\there \"q\"";
  cache.save("https://shop.example.com/list", plan);
  const std::string text = testing::read_file(cache.root() / "shop.example.com.json");
  // The exact bytes matter: two spaces of indent, non-ASCII text left as it is, tab and quotes
  // escaped, and no newline at the end.
  EXPECT_EQ(text,
            "{\n"
            "  \"strategy_type\": \"list_only\",\n"
            "  \"list\": {\n"
            "    \"operator\": \"op_list_shallow\",\n"
            "    \"as_key\": \"list_items\",\n"
            "    \"item_selector\": \"\",\n"
            "    \"fields\": [\n"
            "      \"标题\",\n"
            "      \"link\"\n"
            "    ],\n"
            "    \"item_limit\": null\n"
            "  },\n"
            "  \"detail\": {\n"
            "    \"enabled\": false,\n"
            "    \"mode\": \"visit_each\",\n"
            "    \"from_key\": \"\",\n"
            "    \"operator\": \"op_visit_each\",\n"
            "    \"params\": {}\n"
            "  },\n"
            "  \"pagination\": {\n"
            "    \"enabled\": false,\n"
            "    \"operator\": \"op_paginate\",\n"
            "    \"strategy\": \"auto\",\n"
            "    \"next_selector\": null,\n"
            "    \"load_more_selector\": null,\n"
            "    \"click_next_selector\": null,\n"
            "    \"click_load_more_selector\": null,\n"
            "    \"url_param\": null,\n"
            "    \"scroll_repeat\": 0,\n"
            "    \"params\": {}\n"
            "  },\n"
            "  \"scratch_keys\": {},\n"
            "  \"notes\": \"tab\\there \\\"q\\\"\"\n"
            "}");

  // Same host and port, another path: the same entry.
  const auto loaded = cache.load("http://SHOP.example.com/other?page=2");
  ASSERT_TRUE(loaded.has_value());
  // The plan itself would not match: reading the written file adds flat pagination members, such
  // as scroll_repeat 0, to params. The expected value takes the same trip.
  EXPECT_EQ(*loaded, PlanConfig::from_dict(plan.to_dict()));
}

TEST(PlanConfigCache, LongKeysRoundTripUnderShortenedNames) {
  TempDir dir;
  const PlanConfigCache cache(dir.path());
  LogCapture logs;
  // With the five characters of ".json" this makes 250 bytes, under the limit of 255 checked
  // below.
  const std::string near(245, 'h');  // "<key>.json" fits: the name is the key's own
  const struct {
    std::string url;
    bool shortened;
  } cases[] = {
      {"data:text/html," + std::string(285, 'd'), true},
      {"https://" + std::string(120, 'w') + "." + std::string(200, 'x') + ".example:8443/p", true},
      {"http://" + near + "/", false},
  };
  std::set<fs::path> paths;  // one entry per key
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 30));
    const fs::path path = cache.path_for(c.url);
    const std::string name = path.filename().string();
    EXPECT_EQ(path.parent_path(), cache.root());
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".json"));
    // Both sides are booleans: the name must equal the plain key exactly when the case is not
    // marked as shortened.
    EXPECT_EQ(name == PlanConfigCache::key_from_url(c.url) + ".json", !c.shortened) << name;
    PlanConfig plan;
    // The start of the URL differs from case to case, so a load that returned another entry would
    // be noticed.
    plan.notes = c.url.substr(0, 40);
    cache.save(c.url, plan);
    EXPECT_TRUE(fs::is_regular_file(path));
    const auto loaded = cache.load(c.url);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->notes, plan.notes);
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 3u);
  // Two long keys that differ only at their end are two entries.
  const std::string prefix = "data:text/plain," + std::string(300, 'p');
  cache.save(prefix + "1", PlanConfig{});
  EXPECT_NE(cache.path_for(prefix + "1"), cache.path_for(prefix + "2"));
  // Nothing was saved for this key. If shortening merely cut off the end, it would find the file
  // of the key ending in "1".
  EXPECT_FALSE(cache.load(prefix + "2").has_value());
  cache.remove(prefix + "1");
  EXPECT_FALSE(cache.load(prefix + "1").has_value());
  // The three entries of the loop remain; the fourth was removed again and left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  EXPECT_TRUE(logs.texts().empty());
}

TEST(PlanConfigCache, MissesAndRemovalLogNothing) {
  TempDir dir;
  const PlanConfigCache cache(dir.path());
  LogCapture logs;
  EXPECT_FALSE(cache.load("https://never.example/").has_value());
  // Removing an entry that does not exist is neither an error nor worth a warning.
  cache.remove("https://never.example/");
  cache.save("https://x.example/", PlanConfig{});
  EXPECT_TRUE(cache.load("https://x.example/").has_value());
  cache.remove("https://x.example/");
  EXPECT_FALSE(fs::exists(cache.path_for("https://x.example/")));
  EXPECT_FALSE(cache.load("https://x.example/").has_value());
  EXPECT_TRUE(logs.texts().empty());

  // touch returns the path an entry would have but creates no file there.
  const fs::path touched = cache.touch("https://y.example/");
  EXPECT_EQ(touched, cache.root() / "y.example.json");
  EXPECT_FALSE(fs::exists(touched));
}

TEST(PlanConfigCache, DamagedFilesAreWarnedAboutAndIgnored) {
  TempDir dir;
  const PlanConfigCache cache(dir.path());
  struct Case {
    std::string content;
    std::string warning_prefix;
  };
  // The prefix tells the two stages apart. Bad syntax, bytes that are not UTF-8, deep nesting and
  // 1e400, which is beyond a double, fail while reading; well-formed JSON of the wrong shape, such
  // as [1, 2], fails while building the plan.
  const Case cases[] = {
      {"{not json", "[PlanConfigCache] Failed to read cache "},
      {"{\"notes\": \"\xff\xfe\"}", "[PlanConfigCache] Failed to read cache "},
      {"[1, 2]", "[PlanConfigCache] Failed to deserialize cache "},
      {"\"text\"", "[PlanConfigCache] Failed to deserialize cache "},
      {"{\"list\": null}", "[PlanConfigCache] Failed to deserialize cache "},
      // Nesting that no recursion over the value would survive, and a number out of range.
      {"{\"list\": {\"fields\": " + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "[PlanConfigCache] Failed to read cache "},
      {"{\"list\": {\"item_limit\": 1e400}}", "[PlanConfigCache] Failed to read cache "},
  };
  const std::string url = "https://damaged.example/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    // Written past the cache, since save could not produce such content.
    testing::write_file(cache.path_for(url), c.content);
    // A new capture for each case keeps warnings of earlier cases out of the count.
    LogCapture logs;
    EXPECT_FALSE(cache.load(url).has_value());
    const auto warnings = logs.texts("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(starts_with(warnings[0], c.warning_prefix + cache.path_for(url).string() + ": "))
        << warnings[0];
  }
}

TEST(PlanConfigCache, SaveWithoutItsFolderWarns) {
  TempDir dir;
  const PlanConfigCache cache(dir.path() / "root");
  const std::string url = "https://keep.example/";
  LogCapture logs;

  // With its folder gone, save warns; touch makes the folder again.
  fs::remove_all(cache.root());
  cache.save(url, PlanConfig{});
  // save reports the failure by a warning and does not throw. The assertion also guards the index
  // 0 used next.
  ASSERT_EQ(logs.texts("warning").size(), 1u);
  EXPECT_TRUE(starts_with(logs.texts("warning")[0], "[PlanConfigCache] Failed to persist cache " +
                                                        cache.path_for(url).string() + ": "));
  cache.touch(url);
  EXPECT_TRUE(fs::is_directory(cache.root()));
}

TEST(PlanConfigCache, PlanFilesAreOwnerOnly) {
  TempDir dir;
  const PlanConfigCache cache(dir.path());
  const std::string url = "https://private.example/";
  testing::write_file(cache.path_for(url), "{}");
  // The file exists with wider permissions beforehand, so the test covers replacing an old entry
  // and not just creating a new one.
  fs::permissions(cache.path_for(url), fs::perms(0644));
  cache.save(url, PlanConfig{});
  // The mask keeps the nine read, write and execute bits and ignores special ones such as set-uid.
  EXPECT_EQ(fs::status(cache.path_for(url)).permissions() & fs::perms::all, fs::perms(0600));
}

TEST(PlanConfigCache, WritesReplaceTheFileWithoutFollowingLinks) {
  TempDir dir;
  const PlanConfigCache cache(dir.path() / "cache");
  const fs::path outside = dir.path() / "outside.txt";
  testing::write_file(outside, "keep me");
  const std::string url = "https://link.example/";
  // The entry's own name is now a link to a file outside the root, so writing through it would
  // overwrite "keep me".
  fs::create_symlink(outside, cache.path_for(url));

  cache.save(url, PlanConfig{});
  EXPECT_EQ(testing::read_file(outside), "keep me");
  // The link is gone and a regular file stands in its place.
  EXPECT_FALSE(fs::is_symlink(cache.path_for(url)));
  EXPECT_TRUE(cache.load(url).has_value());
  // Nothing but the entry is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.root()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace gleanstack::llm

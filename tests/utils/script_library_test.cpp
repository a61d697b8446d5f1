#include "gleanstack/utils/script_library.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::utils {
namespace {

using gleanstack::testing::TempDir;
using gleanstack::testing::write_file;
namespace fs = std::filesystem;

TEST(ScriptLibrary, OneInstanceWithTheTwoBuiltInFolders) {
  ScriptLibrary& lib = ScriptLibrary::instance();
  EXPECT_EQ(&lib, &get_script_library());
  const auto paths = lib.search_paths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], package_root() / "browser" / "js_scripts");
  EXPECT_EQ(paths[1], package_root() / "actions" / "js_templates");
}

TEST(ScriptLibrary, SearchOrderCacheAndNotFound) {
  TempDir a, b;
  ScriptLibrary& lib = ScriptLibrary::instance();
  lib.add_search_path(a.path());
  lib.add_search_path(a.path());  // listed once, however it is written
  lib.add_search_path(a.path().string() + "/");
  lib.add_search_path(a.path() / ".");
  lib.add_search_path(b.path());
  const auto paths = lib.search_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), a.path()), 1);

  // ".js" before ".mjs" within a folder; folder order before extension order.
  write_file(a / "s1.js", "js-a");
  write_file(a / "s1.mjs", "mjs-a");
  write_file(a / "s2.mjs", "mjs-a2");
  write_file(b / "s2.js", "js-b2");
  write_file(b / "crlf.js", "a\r\nb\rc");
  EXPECT_EQ(lib.load("s1"), "js-a");
  EXPECT_EQ(lib.load("s2"), "mjs-a2");
  EXPECT_EQ(lib.load("crlf"), "a\nb\nc");

  // Cached: an edit is not seen until the cache is bypassed or cleared.
  write_file(a / "s1.js", "edited");
  EXPECT_EQ(lib.load("s1"), "js-a");
  EXPECT_EQ(lib.load("s1", false), "edited");
  EXPECT_EQ(lib.load("s1"), "js-a");
  lib.clear_cache();
  EXPECT_EQ(lib.load("s1"), "edited");

  // A path is read as a file and cached under the path.
  const std::string full = (b / "s2.js").string();
  EXPECT_EQ(load_js(full), "js-b2");

  try {
    lib.load("nope");
    FAIL();
  } catch (const FileNotFoundError& e) {
    std::string expected = "JS file 'nope' not found in search paths: [";
    const auto all = lib.search_paths();
    for (std::size_t i = 0; i < all.size(); ++i) {
      expected += (i ? ", '" : "'") + all[i].string() + "'";
    }
    EXPECT_EQ(e.what(), expected + "]");
  }

  // Probe names are never taken from an actions/js_templates folder.
  TempDir root;
  fs::create_directories(root / "actions" / "js_templates");
  write_file(root.path() / "actions" / "js_templates" / "probe_ecom_products.js", "blocked");
  lib.add_search_path(root.path() / "actions" / "js_templates");
  EXPECT_EQ(lib.load("probe_ecom_products", false),
            gleanstack::testing::read_file(package_root() / "browser" / "js_scripts" /
                                           "probe_ecom_products.js"));

  // preload skips missing names and caches the others.
  write_file(a / "p1.js", "1");
  write_file(a / "p3.js", "3");
  EXPECT_NO_THROW(lib.preload({"p1", "p2", "p3"}));
  write_file(a / "p1.js", "1 edited");
  write_file(a / "p3.js", "3 edited");
  EXPECT_EQ(lib.load("p1"), "1");
  EXPECT_EQ(lib.load("p3"), "3");
}

TEST(ScriptLibrary, PathsAreReadAndCachedUnderTheNameGiven) {
  TempDir dir;
  ScriptLibrary& lib = ScriptLibrary::instance();
  lib.add_search_path(dir.path());
  write_file(dir / "p.js", "v1");
  const std::string full = (dir / "p.js").string();
  EXPECT_EQ(lib.load(full), "v1");
  write_file(dir / "p.js", "v2");
  EXPECT_EQ(lib.load("p"), "v2");  // another name, another cache entry
  EXPECT_EQ(lib.load(full), "v1");

  // A path that does not exist falls back to the search, and the error names it as given.
  const std::string absent = (dir / "absent").string();
  try {
    lib.load(absent);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("JS file '" + absent + "' not found in search paths: [", 0),
        0u);
  }
  write_file(dir / "absent.mjs", "found by extension");
  EXPECT_EQ(lib.load(absent), "found by extension");

  // A folder where a file is expected, and a file that is not UTF-8, are errors; nothing is
  // cached.
  std::filesystem::create_directories(dir / "folder.js");
  EXPECT_THROW(lib.load("folder"), OSError);
  write_file(dir / "latin1.js", "caf\xe9");
  EXPECT_THROW(lib.load("latin1"), ValueError);
  write_file(dir / "latin1.js", "café");
  EXPECT_EQ(lib.load("latin1"), "café");
}

TEST(ScriptLibrary, TemplatesWithParameters) {
  TempDir dir;
  ScriptLibrary& lib = ScriptLibrary::instance();
  lib.add_search_path(dir.path());
  write_file(dir / "tpl.js", "f({{n}}, '${s}', {{s}})");
  EXPECT_EQ(lib.load_with_params("tpl", Json{{"n", 5}, {"s", "x"}}), "f(5, 'x', \"x\")");
  // The raw template is cached, never the filled text.
  EXPECT_EQ(lib.load("tpl"), "f({{n}}, '${s}', {{s}})");
  EXPECT_EQ(load_js_with_params("tpl", Json{{"s", "y"}}), "f({{n}}, 'y', \"y\")");
  EXPECT_THROW(lib.load_with_params("tpl", Json::array({1})), TypeError);
  EXPECT_THROW(lib.load_with_params("no_such_template", Json::object()), FileNotFoundError);
}

TEST(ScriptLibrary, FillsTemplatesInOnePass) {
  const Json params = {{"n", 5}, {"s", "x"}};
  EXPECT_EQ(fill_template("f({{n}}, '${s}')", params), "f(5, 'x')");
  EXPECT_EQ(fill_template("f({{n}})", Json{{"s", "x"}}), "f({{n}})");
  EXPECT_EQ(fill_template("${{k}}", Json{{"k", "v"}}), "$\"v\"");
  EXPECT_EQ(fill_template("{{t}}", Json{{"t", "价格"}}), "\"价格\"");
  // Plain text forms of other values.
  EXPECT_EQ(fill_template("${b} ${z} ${f} ${l}",
                          Json{{"b", true}, {"z", nullptr}, {"f", 1.5}, {"l", {"a", 1}}}),
            "True None 1.5 ['a', 1]");
  EXPECT_EQ(fill_template("{{m}}", Json{{"m", {{"a", 1}, {"b", {1, 2}}}}}),
            "{\"a\": 1, \"b\": [1, 2]}");
  // A value is never filled again by a later key.
  EXPECT_EQ(fill_template("var a = '${a}'; var b = {{b}};", Json{{"a", "{{b}}"}, {"b", 1}}),
            "var a = '{{b}}'; var b = 1;");
}

}  // namespace
}  // namespace gleanstack::utils

// The HTML tree builder's cargo step (gleanstack/parser/flat_sink/cargo_build.cmake) run as the
// build runs it, from a folder under a user's cargo configuration and with that user's cargo
// variables exported. Two cargo commands go through the step, each well under a second: a
// resolve of the build's own manifest, and a build of a probe crate that has the manifest's
// package and profile but no dependencies, for which cargo prints the rustc command and rustc
// its panic strategy (--print cfg, which compiles nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "gleanstack/core/json.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace gleanstack {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A crates.io mirror that does not exist, a wrapper that does not exist and aborting panics,
// in a configuration file above the working folder and in the environment.
constexpr const char* kUserConfig = R"([source.crates-io]
replace-with = "mirror"
[source.mirror]
registry = "sparse+https://127.0.0.1:9/index/"
[build]
rustc-wrapper = "/nonexistent/rustc-wrapper"
[profile.release]
panic = "abort"
)";

std::vector<std::string> user_environment(const fs::path& home) {
  return {
      "RUSTC_WRAPPER=/nonexistent/sccache",
      "RUSTC_WORKSPACE_WRAPPER=/nonexistent/workspace-wrapper",
      "CARGO_PROFILE_RELEASE_PANIC=abort",
      "CARGO_PROFILE_RELEASE_OPT_LEVEL=0",
      "CARGO_BUILD_TARGET=wasm32-unknown-unknown",
      "CARGO_ENCODED_RUSTFLAGS=-Cpanic=abort",
      "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUSTFLAGS=--cfg=user_flags",
      "CARGO_INCREMENTAL=1",
      "RUSTFLAGS=--cfg=user_flags",
      "CARGO_TARGET_DIR=" + (home / "user-target").string(),
      // a cargo home of the user's, whose configuration names the mirror as well
      "CARGO_HOME=" + (home / ".cargo").string(),
      // another cargo and rustc first on PATH (rustup's, say); these fail
      "PATH=" + (home / "bin").string() + ":" + std::getenv("PATH"),
  };
}

// Runs the step on the crate of `dir` (with the build's settings file beside it), from `cwd`.
testing::ProgramOutput run_step(const fs::path& cwd, const fs::path& dir,
                                const std::vector<std::string>& cargo_args,
                                const std::vector<std::string>& env) {
  std::string args;
  for (const auto& a : cargo_args) args += (args.empty() ? "" : ";") + a;
  return testing::run_program(
      {GLEANSTACK_CMAKE_COMMAND, "-E", "chdir", cwd.string(), GLEANSTACK_CMAKE_COMMAND,
       "-DCARGO=" GLEANSTACK_CARGO, "-DRUSTC=" GLEANSTACK_RUSTC, "-DDIR=" + dir.string(),
       "-DARGS=" + args, "-P", GLEANSTACK_CARGO_STEP},
      std::chrono::seconds(300), env);
}

// A copy of the build's step folder: its manifest (transformed) and its settings file.
fs::path copy_step_folder(const fs::path& to, const std::string& manifest) {
  fs::create_directories(to);
  write_file(to / "Cargo.toml", manifest);
  fs::copy_file(fs::path(GLEANSTACK_SINK_DIR) / "cargo-config.toml", to / "cargo-config.toml");
  return to;
}

TEST(CargoStep, UserSettingsDoNotReachTheBuild) {
  testing::TempDir home("gleanstack-cargo-step");
  fs::create_directories(home / ".cargo");
  write_file(home / ".cargo" / "config.toml", kUserConfig);
  fs::create_directories(home / "bin");
  for (const char* tool : {"cargo", "rustc"}) {
    write_file(home / "bin" / tool, "#!/bin/sh\nexit 97\n");
    fs::permissions(home / "bin" / tool, fs::perms::owner_all);
  }
  const fs::path build = home / "checkout" / "build";  // the working folder of the build
  fs::create_directories(build);
  const auto env = user_environment(home.path());
  const std::string manifest = read_file(fs::path(GLEANSTACK_SINK_DIR) / "Cargo.toml");

  // The build's manifest resolves to Debian's crates, html5ever 0.26 among them.
  const fs::path sink = copy_step_folder(build / "flat_sink", manifest);
  const auto resolved = run_step(
      build, sink,
      {"metadata", "--format-version=1", "--manifest-path", (sink / "Cargo.toml").string()}, env);
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  const Json metadata = Json::parse(resolved.out);
  bool html5ever = false;
  for (const Json& package : metadata.at("packages")) {
    const std::string name = package.at("name");
    if (name == "gleanstack_flat_sink") continue;
    EXPECT_EQ(
        package.at("manifest_path").get<std::string>().rfind(GLEANSTACK_CRATE_REGISTRY "/", 0), 0u)
        << package.dump();
    html5ever = html5ever || (name == "html5ever" && package.at("version") == "0.26.0");
  }
  EXPECT_TRUE(html5ever) << resolved.out;

  // The probe: the same package and profile, with no dependencies and a source of its own.
  std::string probe_manifest =
      std::regex_replace(manifest, std::regex(R"(\[dependencies\][^\[]*)"), "");
  probe_manifest = std::regex_replace(probe_manifest, std::regex(R"(path = "[^"]*lib\.rs")"),
                                      R"(path = "probe.rs")");
  const fs::path probe = copy_step_folder(build / "probe", probe_manifest);
  write_file(probe / "probe.rs", "pub fn probe() {}\n");
  const auto built =
      run_step(build, probe,
               {"rustc", "--release", "-v", "--manifest-path", (probe / "Cargo.toml").string(),
                "--target-dir", (probe / "target").string(), "--", "--print", "cfg"},
               env);
  ASSERT_EQ(built.exit_code, 0) << built.err;
  std::smatch running;
  ASSERT_TRUE(std::regex_search(
      built.err, running, std::regex("Running `([^`]*--crate-name gleanstack_flat_sink[^`]*)`")))
      << built.err;
  const std::string rustc = running[1];
  EXPECT_EQ(rustc.rfind(GLEANSTACK_RUSTC " ", 0), 0u) << rustc;  // no wrapper in front
  // The profile's flags, and nothing of the user's.
  for (const std::string wanted : {" -C opt-level=3 ", " -C lto ", " -C codegen-units=1 "}) {
    EXPECT_NE(rustc.find(wanted), std::string::npos) << wanted << "\n" << rustc;
  }
  for (const std::string unwanted :
       {"/nonexistent/", "panic", "--target", "incremental", "user_flags", "user-target"}) {
    EXPECT_EQ(rustc.find(unwanted), std::string::npos) << unwanted << "\n" << rustc;
  }
  // rustc's own account of the flags it was given: panics unwind.
  EXPECT_NE(built.out.find("panic=\"unwind\"\n"), std::string::npos) << built.out;
}

}  // namespace
}  // namespace gleanstack

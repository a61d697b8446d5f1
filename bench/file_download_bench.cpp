// FileDownloader against curl --parallel and aria2c at equal concurrency, in one run, on one
// loopback server: 500 files of 100 KB and 20 files of 5 MB, with 5 and 16 workers. Each
// iteration downloads the whole set into a fresh folder; the time is wall-clock. Repetitions
// of the three tools are interleaved at random, so that a busy machine weighs on all alike.
//   bench/file_download.sh            (installs curl and aria2c when missing, builds, runs)
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gleanstack/logging/manager.h"
#include "gleanstack/writer/file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using gleanstack::Json;

struct FileSet {
  const char* name;
  int count;
  std::size_t size;
};
constexpr FileSet kSmall{"small", 500, 100 * 1024};
constexpr FileSet kLarge{"large", 20, 5 * 1024 * 1024};

std::string g_payload;  // the bytes every file is made of (the largest size)
int g_port = 0;
fs::path g_root;

std::string file_url(const FileSet& set, int i) {
  return "http://127.0.0.1:" + std::to_string(g_port) + "/" + set.name + "/" + std::to_string(i) +
         ".bin";
}

// Serves /<set>/<i>.bin from memory, streamed, in a child process of its own (so that the
// client's processor time can be told apart), on enough threads for every connection.
class Server {
 public:
  Server() {
    int ports[2];
    if (::pipe(ports) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ports[0]);
      serve(ports[1]);
      ::_exit(0);
    }
    ::close(ports[1]);
    int port = 0;
    const bool read_port = ::read(ports[0], &port, sizeof port) == sizeof port;
    ::close(ports[0]);
    if (!read_port || port <= 0) throw std::runtime_error("the server did not start");
    g_port = port;
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  static void serve(int port_pipe) {
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    const auto files = [](std::size_t size) {
      return [size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                   const size_t piece = std::min<size_t>(length, 256 * 1024);
                                   sink.write(g_payload.data() + offset, piece);
                                   return true;
                                 });
      };
    };
    server.Get(R"(/small/\d+\.bin)", files(kSmall.size));
    server.Get(R"(/large/\d+\.bin)", files(kLarge.size));
    server.set_keep_alive_max_count(100000);
    const int port = server.bind_to_any_port("127.0.0.1");
    widen_backlog();
    [[maybe_unused]] auto written = ::write(port_pipe, &port, sizeof port);
    ::close(port_pipe);
    if (port > 0) server.listen_after_bind();
  }

  // The server library listens with a backlog of 5: connections opened together would wait
  // for a repeated SYN. This process has one listening socket; give it a deeper queue.
  static void widen_backlog() {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      int listening = 0;
      socklen_t len = sizeof listening;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) {
        ::listen(fd, 1024);
      }
    }
  }

  pid_t pid_ = -1;
};

// Processor time (user and system) of this process or of its reaped children, in ms.
double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = colon + 1;
  }
  return {};
}

// Runs a program to its end; its output goes to /dev/null. Answers the exit status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A fresh, empty output folder for one iteration.
fs::path fresh_folder(const std::string& name) {
  const fs::path dir = g_root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Every file present with the right size; else the benchmark is marked failed.
bool complete(benchmark::State& state, const fs::path& dir, const FileSet& set) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.file_size() != set.size) {
      state.SkipWithError(("unexpected file " + entry.path().string()).c_str());
      return false;
    }
    ++files;
  }
  if (files != set.count) {
    state.SkipWithError(("only " + std::to_string(files) + " files were saved").c_str());
    return false;
  }
  return true;
}

// Times `once` (which downloads the set into `dir` and answers an error text, empty when it
// worked) over the iterations, with the client's processor time (`who`: this process or its
// reaped children) as a counter.
void measure(benchmark::State& state, const FileSet& set, const std::string& folder, int who,
             const std::function<std::string(const fs::path&)>& once) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_folder(folder);
    const double before = cpu_ms(who);
    state.ResumeTiming();
    const std::string error = once(dir);
    state.PauseTiming();
    cpu += cpu_ms(who) - before;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    if (!complete(state, dir, set)) break;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * set.count * set.size);
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_gleanstack(benchmark::State& state, FileSet set) {
  const auto workers = state.range(0);
  Json records = Json::array();
  for (int i = 0; i < set.count; ++i) records.push_back({{"url", file_url(set, i)}});
  measure(state, set, "gleanstack", RUSAGE_SELF, [&](const fs::path& dir) {
    gleanstack::writer::FileDownloader downloader(dir, workers, 30);
    downloader.download(records, "url");
    return std::string();
  });
}

std::string run_tool(const std::vector<std::string>& argv) {
  const int rc = run(argv);
  return rc == 0 ? std::string() : argv[0] + " ended with " + std::to_string(rc);
}

void BM_curl(benchmark::State& state, FileSet set) {
  const std::string curl = find_program("curl");
  if (curl.empty()) {
    state.SkipWithError("curl is not installed: run bench/file_download_setup.sh");
    return;
  }
  const fs::path config = g_root / (std::string("curl-") + set.name + ".cfg");
  {
    std::ofstream out(config);
    for (int i = 0; i < set.count; ++i) {
      out << "url = \"" << file_url(set, i) << "\"\noutput = \""
          << (g_root / "curl" / (std::to_string(i) + ".bin")).string() << "\"\n";
    }
  }
  measure(state, set, "curl", RUSAGE_CHILDREN, [&](const fs::path&) {
    return run_tool({curl, "--parallel", "--parallel-max", std::to_string(state.range(0)), "-s",
                     "-S", "-K", config.string()});
  });
}

void BM_aria2c(benchmark::State& state, FileSet set) {
  const std::string aria2c = find_program("aria2c");
  if (aria2c.empty()) {
    state.SkipWithError("aria2c is not installed: run bench/file_download_setup.sh");
    return;
  }
  const fs::path input = g_root / (std::string("aria2c-") + set.name + ".txt");
  {
    std::ofstream out(input);
    for (int i = 0; i < set.count; ++i) {
      out << file_url(set, i) << "\n  dir=" << (g_root / "aria2c").string() << "\n  out=" << i
          << ".bin\n";
    }
  }
  measure(state, set, "aria2c", RUSAGE_CHILDREN, [&](const fs::path&) {
    return run_tool({aria2c, "-q", "-j", std::to_string(state.range(0)), "-x1", "-s1", "-i",
                     input.string(), "--allow-overwrite=true", "--auto-file-renaming=false",
                     "--file-allocation=none", "--summary-interval=0"});
  });
}

void configure(benchmark::internal::Benchmark* b) {
  b->Arg(5)->Arg(16)->ArgName("workers")->Iterations(3)->Repetitions(3)->UseRealTime()->Unit(
      benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_gleanstack, small, kSmall)->Apply(configure);
BENCHMARK_CAPTURE(BM_curl, small, kSmall)->Apply(configure);
BENCHMARK_CAPTURE(BM_aria2c, small, kSmall)->Apply(configure);
BENCHMARK_CAPTURE(BM_gleanstack, large, kLarge)->Apply(configure);
BENCHMARK_CAPTURE(BM_curl, large, kLarge)->Apply(configure);
BENCHMARK_CAPTURE(BM_aria2c, large, kLarge)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_payload.resize(kLarge.size);
  for (std::size_t i = 0; i < g_payload.size(); ++i) {
    g_payload[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  }
  // Files go below TMPDIR (default /tmp).
  std::string tmpl = (fs::temp_directory_path() / "gleanstack-bench-download-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_root = tmpl;
  gleanstack::logging::package_backend()->set_level(spdlog::level::warn);
  {
    Server server;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}

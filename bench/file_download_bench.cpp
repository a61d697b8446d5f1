// FileDownloader against curl and aria2c at equal concurrency W, in one run, on one loopback
// server: 500 files of 100 KB and 20 files of 5 MB, with W = 5 and 16 workers. Every side runs
// as whole processes and is timed alike, from the first start to the last exit: ours is this
// program run again as a download client, the peers are W curl processes side by side (each
// fetching its share of the files one after another over one connection), one
// curl --parallel and one aria2c as its users run it (no session file saved). Each iteration
// downloads the whole set into a fresh folder; the saved files' contents are then checked
// against the served ones by SHA-256 (untimed). Repetitions of the sides are interleaved at
// random, so that a busy machine weighs on all alike. client_cpu_ms is the clients' processor
// time (the server runs in a process of its own). The last lines give, per file set and W, each
// peer's median time over ours.
//   bench/file_download.sh            (installs curl and aria2c when missing, builds, runs)
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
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

// Random bytes; file i of a set is the `size` bytes from place i on, so every file differs.
std::string g_payload;
int g_port = 0;
fs::path g_root;
std::string g_self;  // this program, run again as our download client

std::string_view file_content(const FileSet& set, int i) {
  return std::string_view(g_payload).substr(static_cast<std::size_t>(i), set.size);
}

std::string file_url(const FileSet& set, int i) {
  return "http://127.0.0.1:" + std::to_string(g_port) + "/" + set.name + "/" + std::to_string(i) +
         ".bin";
}

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Serves /<set>/<i>.bin from memory, streamed, in a child process of its own (so that the
// clients' processor time can be told apart), on enough threads for every connection.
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
    const auto files = [](const FileSet& set) {
      return [set](const httplib::Request& req, httplib::Response& res) {
        const int i = std::stoi(req.matches[1].str());
        if (i < 0 || i >= set.count) {
          res.status = 404;
          return;
        }
        const std::string_view content = file_content(set, i);
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [content](size_t offset, size_t length, httplib::DataSink& sink) {
                                   const size_t piece = std::min<size_t>(length, 256 * 1024);
                                   sink.write(content.data() + offset, piece);
                                   return true;
                                 });
      };
    };
    server.Get(R"(/small/(\d+)\.bin)", files(kSmall));
    server.Get(R"(/large/(\d+)\.bin)", files(kLarge));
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

// Processor time (user and system) of the reaped children, in ms.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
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

// Starts a program whose output goes to /dev/null; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv) {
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
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the programs side by side to their ends; answers an error text, empty when every one
// ended well.
std::string run_all(const std::vector<std::vector<std::string>>& commands) {
  std::vector<pid_t> pids;
  for (const auto& argv : commands) pids.push_back(spawn(argv));
  std::string error;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const int rc = pids[i] < 0 ? -1 : wait_for(pids[i]);
    if (rc != 0 && error.empty()) {
      error = commands[i][0] + " ended with " + std::to_string(rc);
    }
  }
  return error;
}

// A fresh, empty output folder for one iteration.
fs::path fresh_folder(const std::string& name) {
  const fs::path dir = g_root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The digests of the set's files, sorted.
const std::vector<Digest>& expected_digests(const FileSet& set) {
  static std::map<std::string, std::vector<Digest>> known;
  auto& digests = known[set.name];
  if (digests.empty()) {
    for (int i = 0; i < set.count; ++i) digests.push_back(sha256(file_content(set, i)));
    std::sort(digests.begin(), digests.end());
  }
  return digests;
}

// The folder holds exactly the set's files, by content; else the benchmark is marked failed.
bool complete(benchmark::State& state, const fs::path& dir, const FileSet& set) {
  std::vector<Digest> found;
  std::string data;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      state.SkipWithError(("unexpected entry " + entry.path().string()).c_str());
      return false;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    found.push_back(sha256(data));
  }
  std::sort(found.begin(), found.end());
  const auto& expected = expected_digests(set);
  if (found != expected) {
    std::vector<Digest> missing;
    std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                        std::back_inserter(missing));
    state.SkipWithError((std::to_string(found.size()) + " files saved, " +
                         std::to_string(missing.size()) + " of the " + std::to_string(set.count) +
                         " served contents missing")
                            .c_str());
    return false;
  }
  return true;
}

// Seconds of every timed iteration, by side, file set and workers ("curl_processes small 5").
std::map<std::string, std::vector<double>>& g_seconds() {
  static std::map<std::string, std::vector<double>> seconds;
  return seconds;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Times `once` (which downloads the set into `dir` with whole processes and answers an error
// text, empty when it worked) over the iterations, with the clients' processor time as a
// counter.
void measure(benchmark::State& state, const FileSet& set, const std::string& folder,
             const std::function<std::string(const fs::path&)>& once) {
  double cpu = 0;
  auto& seconds = g_seconds()[folder + " " + set.name + " " + std::to_string(state.range(0))];
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_folder(folder);
    const double before = children_cpu_ms();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const std::string error = once(dir);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    seconds.push_back(took);
    cpu += children_cpu_ms() - before;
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

// A file of the set's addresses, one a line, for our client.
fs::path url_list(const FileSet& set) {
  const fs::path list = g_root / (std::string("urls-") + set.name + ".txt");
  if (!fs::exists(list)) {
    std::ofstream out(list);
    for (int i = 0; i < set.count; ++i) out << file_url(set, i) << '\n';
  }
  return list;
}

void BM_gleanstack(benchmark::State& state, FileSet set) {
  const std::string list = url_list(set).string();
  const std::string workers = std::to_string(state.range(0));
  measure(state, set, "gleanstack", [&](const fs::path& dir) {
    return run_all({{g_self, "--download-client", list, dir.string(), workers}});
  });
}

// Our side as a process: downloads the addresses of `list` into `dir` on `workers` threads.
int download_client(const std::string& list, const std::string& dir, int workers) {
  gleanstack::logging::package_backend()->set_level(spdlog::level::warn);
  Json records = Json::array();
  std::ifstream in(list);
  for (std::string url; std::getline(in, url);) records.push_back({{"url", url}});
  gleanstack::writer::FileDownloader downloader(dir, workers, 30);
  const auto saved = downloader.download(records, "url");
  return saved.size() == records.size() ? 0 : 1;
}

void BM_curl_processes(benchmark::State& state, FileSet set) {
  const std::string curl = find_program("curl");
  if (curl.empty()) {
    state.SkipWithError("curl is not installed: run bench/file_download_setup.sh");
    return;
  }
  // Process p fetches files p, p + W, p + 2W, ... one after another.
  const auto workers = static_cast<int>(state.range(0));
  std::vector<std::vector<std::string>> commands;
  for (int p = 0; p < workers && p < set.count; ++p) {
    const fs::path config =
        g_root / ("curl-" + std::string(set.name) + "-" + std::to_string(p) + ".cfg");
    std::ofstream out(config);
    for (int i = p; i < set.count; i += workers) {
      out << "url = \"" << file_url(set, i) << "\"\noutput = \""
          << (g_root / "curl_processes" / (std::to_string(i) + ".bin")).string() << "\"\n";
    }
    commands.push_back({curl, "-s", "-S", "-K", config.string()});
  }
  measure(state, set, "curl_processes", [&](const fs::path&) { return run_all(commands); });
}

void BM_curl_parallel(benchmark::State& state, FileSet set) {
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
          << (g_root / "curl_parallel" / (std::to_string(i) + ".bin")).string() << "\"\n";
    }
  }
  measure(state, set, "curl_parallel", [&](const fs::path&) {
    return run_all({{curl, "--parallel", "--parallel-max", std::to_string(state.range(0)), "-s",
                     "-S", "-K", config.string()}});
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
  measure(state, set, "aria2c", [&](const fs::path&) {
    return run_all({{aria2c, "-q", "-j", std::to_string(state.range(0)), "-x1", "-s1", "-i",
                     input.string(), "--allow-overwrite=true", "--auto-file-renaming=false",
                     "--file-allocation=none", "--summary-interval=0", "--auto-save-interval=0"}});
  });
}

void configure(benchmark::internal::Benchmark* b) {
  b->Arg(5)->Arg(16)->ArgName("workers")->Iterations(3)->Repetitions(3)->UseRealTime()->Unit(
      benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_gleanstack, small, kSmall)->Apply(configure);
BENCHMARK_CAPTURE(BM_curl_processes, small, kSmall)->Apply(configure);
BENCHMARK_CAPTURE(BM_curl_parallel, small, kSmall)->Apply(configure);
BENCHMARK_CAPTURE(BM_aria2c, small, kSmall)->Apply(configure);
BENCHMARK_CAPTURE(BM_gleanstack, large, kLarge)->Apply(configure);
BENCHMARK_CAPTURE(BM_curl_processes, large, kLarge)->Apply(configure);
BENCHMARK_CAPTURE(BM_curl_parallel, large, kLarge)->Apply(configure);
BENCHMARK_CAPTURE(BM_aria2c, large, kLarge)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--download-client") {
    return download_client(argv[2], argv[3], std::atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  g_self = fs::read_symlink("/proc/self/exe").string();
  g_payload.resize(kLarge.size + kSmall.count);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < g_payload.size(); ++i) {
    g_payload[i] = static_cast<char>(random() & 0xFF);
  }
  // Files go below TMPDIR (default /tmp).
  std::string tmpl = (fs::temp_directory_path() / "gleanstack-bench-download-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_root = tmpl;
  {
    Server server;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  // Per file set and W, each peer's median time over ours (above 1: ours is faster).
  std::printf("\n");
  for (const FileSet& set : {kSmall, kLarge}) {
    for (const char* workers : {"5", "16"}) {
      const std::string tail = std::string(" ") + set.name + " " + workers;
      const double ours = median(g_seconds()["gleanstack" + tail]);
      if (ours <= 0) continue;
      for (const char* peer : {"curl_processes", "curl_parallel", "aria2c"}) {
        const double theirs = median(g_seconds()[peer + tail]);
        if (theirs <= 0) continue;
        std::printf("ratio %-14s / gleanstack %-5s W=%-2s %6.2fx (its median seconds / ours)\n",
                    peer, set.name, workers, theirs / ours);
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}

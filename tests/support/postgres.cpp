/*
 * Runs a throwaway PostgreSQL cluster in a temporary folder and gives tests access to its
 * databases and log. The constructor first clears away clusters whose owning program is gone, then
 * creates a folder, marks it with its owner, runs initdb and calls start(), which waits until
 * connections are accepted. psql() and create_database() work through the command line client. To
 * see what a piece of code sent, take log_mark(), run the code, and pass the result of log_since()
 * to logged_statements(). Stopping must come before the folder is removed, as the destructor does.
 */
#include "tests/support/postgres.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderPrefix = "gleanstack-pg-";
constexpr const char* kServerUser = "postgres";

bool running_as_root() { return ::geteuid() == 0; }

// Clusters live where the server's user can reach them.
fs::path clusters_parent() {
  // Root's own temporary folder may be closed to the postgres user, so root uses /tmp.
  return running_as_root() ? fs::path("/tmp") : fs::temp_directory_path();
}

// Field 22 of /proc/<pid>/stat: when the process started; "" when it is gone.
std::string start_time(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name in field 2 stands in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last one. The text after ") " begins with field 3, which is why
  // the loop below runs from 3 to 22.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return "";
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// A file that is missing or cannot be opened reads as "", which callers rely on while polling for
// files that do not exist yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Kills every process whose working folder lies in `folder`; true when there was one.
bool kill_processes_working_in(const fs::path& folder) {
  // Both sides end in "/", so the folder itself matches, while a sibling whose name merely starts
  // the same does not: "/tmp/x-ab/" is no prefix of "/tmp/x-abc/".
  const std::string prefix = folder.string() + "/";
  bool killed = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_ec).string() + "/";
    // The link cannot be read when the process has ended or belongs to another user; such
    // processes are passed over.
    if (link_ec || cwd.rfind(prefix, 0) != 0) continue;
    killed = ::kill(std::atoi(name.c_str()), SIGKILL) == 0 || killed;
  }
  return killed;
}

// Removes the clusters of test programs that ended without stopping theirs.
void remove_stale_clusters() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(clusters_parent(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kFolderPrefix, 0) != 0 || !entry.is_directory(ec)) continue;
    std::istringstream owner(read_text(entry.path() / "owner"));
    pid_t pid = 0;
    std::string started;
    if (!(owner >> pid >> started)) {
      // Being set up right now, or never set up: only old ones go.
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), ec);
      // A folder whose age cannot be read is kept as well.
      if (ec || age < std::chrono::minutes(10)) continue;
    } else if (start_time(pid) == started) {
      continue;  // its program is alive
    }
    // Every process of the cluster works in its data folder: the postmaster, and children
    // that outlived it.
    if (kill_processes_working_in(entry.path())) {
      // Gives the killed processes a moment to disappear before their shared memory and files are
      // removed.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The lock file: its shared memory key and id on line 7.
    std::istringstream lock(read_text(entry.path() / "data" / "postmaster.pid"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(lock, line);) lines.push_back(line);
    if (lines.size() >= 7) {
      std::istringstream shm(lines[6]);
      long key = 0;
      int id = -1;
      shmid_ds info{};
      // Gone once its last user detaches (leftover children end with their postmaster).
      if (shm >> key >> id && id >= 0 && ::shmctl(id, IPC_STAT, &info) == 0 &&
          info.shm_perm.__key == key) {
        ::shmctl(id, IPC_RMID, nullptr);
      }
    }
    fs::remove_all(entry.path(), ec);
  }
}

std::string random_password() {
  std::random_device device;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // The array's size includes the closing NUL, so 1 is taken off to leave the 62 letters and
  // digits. None of them needs quoting in a file or an environment variable.
  for (int i = 0; i < 24; ++i) out.push_back(kChars[device() % (sizeof kChars - 1)]);
  return out;
}

RunAs server_user(const fs::path& folder) {
  // PostgreSQL refuses to run as root, so under root its programs run as the postgres user. They
  // start inside the cluster's folder, where kill_processes_working_in() can find them by their
  // working folder.
  return RunAs{.user = running_as_root() ? kServerUser : "", .cwd = folder.string()};
}

// Changes the owner of this one path, not of what lies inside it, so the folder and the password
// file are handed over separately. Without root it does nothing, as the server then runs as the
// current user.
void give_to_server_user(const fs::path& path) {
  if (!running_as_root()) return;
  const passwd* pw = ::getpwnam(kServerUser);
  if (pw == nullptr) throw std::runtime_error("no system user 'postgres'");
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + path.string() + " to the postgres user");
  }
}

}  // namespace

std::string postgres_bin_dir() {
  std::string best;
  // Starts below 0 so that a folder whose name is not a number, which atoi() reads as 0, can still
  // be chosen when there is no better one.
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = entry.path() / "bin";
    if (::access((bin / "initdb").c_str(), X_OK) != 0 ||
        ::access((bin / "postgres").c_str(), X_OK) != 0) {
      continue;
    }
    int version = std::atoi(entry.path().filename().c_str());
    // Versions are compared as numbers: as text, "9" would beat "16".
    if (version > best_version) {
      best_version = version;
      best = bin.string();
    }
  }
  return best;
}

// Goes through the log line by line. A statement or execute line opens a new entry, and a later
// parameters line fills the entry opened last; other lines are skipped.
std::vector<LoggedStatement> logged_statements(const std::string& log_text) {
  std::vector<LoggedStatement> out;
  std::istringstream lines(log_text);
  std::string line;
  while (std::getline(lines, line)) {
    // "LOG:  statement: <text>" or "LOG:  execute <statement name>: <text>".
    std::size_t at = line.find("LOG:  statement: ");
    if (at != std::string::npos) {
      out.push_back({line.substr(at + 17), {}});
      continue;
    }
    at = line.find("LOG:  execute ");
    if (at != std::string::npos) {
      // The search begins after the 14 characters of "LOG:  execute ", so it finds the colon that
      // ends the statement name: "LOG:  execute s1: SELECT 1" gives "SELECT 1".
      const auto colon = line.find(": ", at + 14);
      if (colon != std::string::npos) out.push_back({line.substr(colon + 2), {}});
      continue;
    }
    const std::string detail = "DETAIL:  parameters: ";
    at = line.find(detail);
    // Parameters with no statement before them, as when the log text was cut between the two, have
    // nothing to belong to.
    if (at == std::string::npos || out.empty()) continue;
    // "$1 = 'a', $2 = NULL": values are quoted with '' for a quote inside.
    const std::string params = line.substr(at + detail.size());
    std::size_t i = 0;
    // For "$1 = 'a', $2 = NULL" the first " = " is at 2, so the value starts at 5 and ends before
    // 8; the next "$" is at 10, and its value starts at 15. The entries are 'a', with its quotes,
    // and NULL.
    while (i < params.size()) {
      const auto eq = params.find(" = ", i);
      if (eq == std::string::npos) break;
      i = eq + 3;
      std::string value;
      if (params.compare(i, 4, "NULL") == 0) {
        value = "NULL";
        i += 4;
      } else if (i < params.size() && params[i] == '\'') {
        // The quotes stay in the value, so the text 'NULL' can be told from a real NULL, and a
        // doubled quote stays doubled.
        value = "'";
        ++i;
        while (i < params.size()) {
          if (params[i] == '\'') {
            if (i + 1 < params.size() && params[i + 1] == '\'') {
              value += "''";
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          value.push_back(params[i++]);
        }
        value += "'";
      }
      out.back().parameters.push_back(value);
      // The search starts behind the closing quote, so a "$" inside a value is not taken for the
      // next parameter.
      i = params.find("$", i);
      if (i == std::string::npos) break;
    }
  }
  return out;
}

PostgresServer::PostgresServer(const std::vector<std::string>& settings) {
  const std::string bin = postgres_bin_dir();
  if (bin.empty()) throw std::runtime_error("the PostgreSQL server is not installed");
  remove_stale_clusters();
  std::string tmpl = (clusters_parent() / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  try {
    // Written before the slow setup, so that another test program clearing stale clusters can see
    // that this one is in use.
    std::ofstream(folder_ / "owner") << ::getpid() << ' ' << start_time(::getpid()) << '\n';
    password_ = random_password();
    const fs::path pwfile = folder_ / "pwfile";
    std::ofstream(pwfile) << password_ << '\n';
    fs::permissions(pwfile, fs::perms::owner_read | fs::perms::owner_write);
    // mkdtemp() opens the folder to its owner alone, so under root the postgres user could not
    // create the data folder without this.
    give_to_server_user(folder_);
    give_to_server_user(pwfile);
    ChildProcess initdb({bin + "/initdb", "-D", (folder_ / "data").string(), "-U", user(),
                         "--pwfile=" + pwfile.string(), "--auth=scram-sha-256", "-E", "UTF8",
                         "--locale=C", "--no-sync", "--no-instructions"},
                        (folder_ / "initdb.log").string(), {}, server_user(folder_));
    const auto code = initdb.wait_exit(std::chrono::minutes(2));
    if (code != 0) {
      throw std::runtime_error("initdb failed: " + read_text(folder_ / "initdb.log"));
    }
    // initdb has read the password by now, and later logins use password_.
    fs::remove(pwfile);
    start(settings);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the server and the folder are
    // cleaned up here.
    if (server_) server_->stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw;
  }
}

void PostgresServer::start(const std::vector<std::string>& settings) {
  const std::string bin = postgres_bin_dir();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Another process can take the port before the server binds it, so each attempt asks for a new
    // one.
    port_ = free_loopback_port();
    // The server listens on TCP only, with no Unix socket. Durability is switched off for speed,
    // since the data need not survive a crash. The C locale keeps messages in English, which the
    // search for bind errors below depends on.
    std::vector<std::string> argv = {bin + "/postgres",
                                     "-D",
                                     (folder_ / "data").string(),
                                     "-p",
                                     std::to_string(port_),
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-c",
                                     "unix_socket_directories=",
                                     "-c",
                                     "fsync=off",
                                     "-c",
                                     "full_page_writes=off",
                                     "-c",
                                     "synchronous_commit=off",
                                     "-c",
                                     "lc_messages=C"};
    // These come after the settings above, and PostgreSQL lets the last value win, so a caller can
    // override them.
    for (const auto& setting : settings) {
      argv.push_back("-c");
      argv.push_back(setting);
    }
    server_ = std::make_unique<ChildProcess>(argv, log_path().string(), std::vector<std::string>{},
                                             server_user(folder_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && server_->running()) {
      // The lock file's eighth line says "ready" once connections are accepted.
      std::istringstream lock(read_text(folder_ / "data" / "postmaster.pid"));
      std::string line;
      for (int i = 0; i < 8 && std::getline(lock, line); ++i) {
      }
      // Only the start is compared, so padding after the word does no harm.
      if (line.rfind("ready", 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server_->stop();
    server_.reset();
    const std::string log = read_text(log_path());
    // Only a port conflict is worth another attempt; any other failure would repeat itself, so it
    // is reported at once with the log.
    if (log.find("could not bind") == std::string::npos &&
        log.find("could not create any TCP/IP sockets") == std::string::npos) {
      throw std::runtime_error("the PostgreSQL server did not start: " + log);
    }
  }
  throw std::runtime_error("the PostgreSQL server found no free port");
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

bool PostgresServer::running() { return server_ != nullptr && server_->running(); }

// Can be called again after the server has stopped: server_ is then null and nothing happens. The
// postmaster gets up to 30 seconds to shut down in order before the rest is ended.
void PostgresServer::stop() {
  if (server_ == nullptr) return;
  if (server_->running()) {
    ::kill(server_->pid(), SIGINT);  // fast shutdown
    server_->wait_exit(std::chrono::seconds(30));
  }
  server_->stop();  // whatever is left of its group
  server_.reset();
}

// Returns bare rows without headers or alignment, so "SELECT 1" gives "1" and a line break. The
// output file is named after the process, so calls within one process must not overlap. The
// password goes through the environment and so stays off the command line.
std::string PostgresServer::psql(const std::string& sql, const std::string& database) {
  const std::string out = (folder_ / ("psql-" + std::to_string(::getpid()) + ".out")).string();
  std::error_code ec;
  fs::remove(out, ec);
  ChildProcess client(
      {postgres_bin_dir() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", host(),
       "-p", std::to_string(port_), "-U", user(), "-d", database, "-c", sql},
      out, {"PGPASSWORD=" + password_, "PGCONNECT_TIMEOUT=10"});
  const auto code = client.wait_exit(std::chrono::minutes(2));
  std::string text = read_text(out);
  fs::remove(out, ec);
  if (code != 0) throw std::runtime_error("psql failed: " + text);
  return text;
}

std::string PostgresServer::create_database(const std::string& prefix) {
  // The counter rises with each call and makes the names differ even for equal prefixes: with
  // databases_ at 2, "app" gives "app_3". The name is put between double quotes as it is, so the
  // prefix must not contain one.
  const std::string name = prefix + "_" + std::to_string(++databases_);
  psql("CREATE DATABASE \"" + name + "\"");
  return name;
}

std::size_t PostgresServer::log_mark() const {
  std::error_code ec;
  const auto size = fs::file_size(log_path(), ec);
  // A log that does not exist yet counts as empty, so log_since() later returns it from the
  // beginning.
  return ec ? 0 : static_cast<std::size_t>(size);
}

std::string PostgresServer::log_since(std::size_t mark) const {
  const std::string all = read_text(log_path());
  // With a mark of 500 and a log of 720 bytes this is the last 220 bytes; with nothing new it is
  // "".
  return mark < all.size() ? all.substr(mark) : std::string();
}

PostgresServer& shared_postgres() {
  // Logging all statements is what gives logged_statements() its lines. The server is started by
  // the first call and shared after that, so tests should separate their data with
  // create_database().
  static PostgresServer server({"log_statement=all"});
  return server;
}

}  // namespace gleanstack::testing

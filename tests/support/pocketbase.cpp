/*
 * Starts the test backend as a child process and drives it for wire tests. The constructor makes a
 * temporary folder and runs the backend once to upsert the superuser. It then launches the server
 * on a free loopback port, signs the superuser in and creates the test user. Every later request
 * goes through request() on a fresh HTTP client, with the superuser's token or one the test gives.
 * The pid and port are the shared state: start() does nothing while a pid is held, stop() clears
 * it, and launch() retries start() on new ports until a pid remains.
 */
#include "tests/support/pocketbase.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// The process environment, from which the spawned backend's environment is built.
extern char** environ;

namespace veltrane::test {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kSuperuserEmail = "superuser@veltrane.test";
// The superuser and every user that create_user makes share this password.
constexpr std::string_view kPassword = "test-password-1234";

std::filesystem::path backend_executable() {
  // The constructor checks that this path exists before doing anything else, so an unbuilt backend
  // fails with a clear message instead of a spawn error.
  return std::filesystem::path(VELTRANE_BINARY_DIR) / "tests" / "backend" / "testbackend";
}

// A port that was free a moment ago; the server binds it right after.
int pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname then reads which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("could not find a free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Runs the backend with the arguments and this process's environment plus `extra` ("NAME=value"
// entries), output appended to the log file; answers its pid.
pid_t spawn_backend(const std::vector<std::string>& args, const std::filesystem::path& log,
                    const std::vector<std::string>& extra = {}) {
  // argv[0] is the executable's full path, and posix_spawn runs the path as given, with no PATH
  // search.
  std::vector<std::string> all{backend_executable().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy, so the char pointers taken from it stay valid until posix_spawn returns; the extra
  // entries come first in envp.
  std::vector<std::string> variables = extra;
  std::vector<char*> envp;
  for (auto& entry : variables) envp.push_back(entry.data());
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& own) {
      return text.substr(0, text.find('=') + 1) == own.substr(0, own.find('=') + 1);
    });
    if (!replaced) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child before exec. Append mode matters because the superuser upsert
  // and every serve run write to the same log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error becomes a copy of the log descriptor, so both outputs interleave in one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Standard input is /dev/null, so the server can never wait on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, which is why rc itself goes to
  // strerror.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("could not start " + all[0] + ": " + std::strerror(rc) +
                             " (is the veltrane_testbackend target built?)");
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code; a death by signal maps to 128 plus the signal number, so SIGKILL
  // (9) gives 137 and never reads as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

PbReply request(int port, std::string_view token, std::string_view method, std::string_view path,
                const json* body) {
  // A fresh client per request keeps the test's own traffic on its own connections. It allows 5
  // seconds to connect and 30 seconds to read.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  httplib::Headers headers;
  // The token is the raw header value with no scheme in front; an empty token sends no header at
  // all.
  if (!token.empty()) headers.emplace("Authorization", std::string(token));
  std::string payload = body ? body->dump() : std::string();
  std::string m(method), p(path);
  auto send = [&]() -> httplib::Result {
    if (m == "GET") return client.Get(p.c_str(), headers);
    // Every method other than GET sends the payload as JSON, which is empty when body is null.
    if (m == "DELETE") return client.Delete(p.c_str(), headers, payload, "application/json");
    if (m == "POST") return client.Post(p.c_str(), headers, payload, "application/json");
    if (m == "PATCH") return client.Patch(p.c_str(), headers, payload, "application/json");
    if (m == "PUT") return client.Put(p.c_str(), headers, payload, "application/json");
    // Any other method name throws before a connection is made.
    throw std::invalid_argument("unsupported method " + m);
  };
  httplib::Result result = send();
  PbReply reply;
  // No answer (refused, timed out) leaves status 0 and a null body.
  if (!result) return reply;
  reply.status = result->status;
  reply.text = result->body;
  // With exceptions off, bad JSON yields a discarded value. It is replaced by null, while text
  // keeps the raw answer.
  reply.body = json::parse(reply.text, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

json expect_ok(const PbReply& reply, std::string_view what) {
  // Any status outside 2xx throws, including 0 for no answer; the message carries the status and
  // the raw text.
  if (reply.status < 200 || reply.status > 299) {
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(reply.status) + " " +
                             reply.text);
  }
  return reply.body;
}

}  // namespace

PocketBase::PocketBase(PocketBaseOptions options) : options_(std::move(options)) {
  if (!std::filesystem::exists(backend_executable())) {
    throw std::runtime_error(backend_executable().string() +
                             " is missing: build the veltrane_testbackend target");
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-pb-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the created folder's name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;

  // The superuser exists before the server starts, so no installer link is ever offered.
  pid_t setup = spawn_backend({"superuser", "upsert", std::string(kSuperuserEmail),
                               std::string(kPassword), "--dir", (dir_ / "data").string()},
                              dir_ / "server.log");
  // The upsert must exit with 0 before any server starts; otherwise the log so far goes into the
  // exception.
  if (wait_exit(setup) != 0) throw std::runtime_error("superuser upsert failed:\n" + log());

  launch();
  json auth{{"identity", kSuperuserEmail}, {"password", kPassword}};
  // Signs in with no token, since none exists yet; the answer's "token" becomes the one admin()
  // uses.
  superuser_token_ = expect_ok(as("", "POST", "/api/collections/_superusers/auth-with-password", &auth),
                               "superuser sign-in")
                         .at("token")
                         .get<std::string>();
  // Must come after the sign-in, because create_user goes through admin() and needs
  // superuser_token_.
  user_id_ = create_user("user@veltrane.test", json{{"name", "Test User"}});
}

PocketBase::~PocketBase() {
  // Stops the server first, since it writes into the folder; removal errors are ignored so the
  // destructor never throws.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PocketBase::launch() {
  // A port picked free can be taken by someone else before the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port();
    start();
    // start() leaves pid_ at -1 when the server never became healthy, and that is the only failure
    // signal checked here.
    if (pid_ > 0) return;
  }
  throw std::runtime_error("the test backend did not start:\n" + log());
}

void PocketBase::start() {
  // Does nothing while a server is held, so a second start() keeps the same process.
  if (pid_ > 0) return;
  // Set even when empty, so that no value from the test's own environment applies.
  pid_ = spawn_backend({"serve", "--http", "127.0.0.1:" + std::to_string(port_), "--dir",
                        (dir_ / "data").string()},
                       dir_ / "server.log", {"VELTRANE_TEST_HELPERS_UPSTREAM=" + options_.helpers_upstream});
  // Allows up to 60 seconds to become healthy. On failure stop() ends the child, or returns at
  // once if wait_healthy already reaped it.
  if (!wait_healthy(std::chrono::seconds(60))) stop();
}

void PocketBase::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // After SIGTERM, polls 500 times at 10 ms (about 5 seconds) for the exit. A waitpid error other
  // than EINTR also counts as ended; only then does it fall back to SIGKILL.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  wait_exit(pid_);
  pid_ = -1;
}

bool PocketBase::wait_healthy(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Reaps a child that already exited, so launch() can try again on another port.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;  // it exited, most likely because the port was taken
    }
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    // Polls GET /api/health every 20 ms, with a 1-second connect timeout per try, until a 200
    // comes back.
    if (auto result = client.Get("/api/health"); result && result->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string PocketBase::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PocketBase::user_token(std::chrono::seconds valid_for) {
  return token_for(user_id_, valid_for);
}

std::string PocketBase::token_for(std::string_view user_id, std::chrono::seconds valid_for) {
  // The duration is sent in seconds; the default of one hour sends 3600.
  json body{{"duration", valid_for.count()}};
  return expect_ok(admin("POST", "/api/collections/users/impersonate/" + std::string(user_id), &body),
                   "impersonation")
      .at("token")
      .get<std::string>();
}

std::string PocketBase::create_user(std::string_view email, json fields) {
  // Email and password overwrite any entries of the same name in fields.
  fields["email"] = email;
  fields["password"] = kPassword;
  fields["passwordConfirm"] = kPassword;
  return expect_ok(admin("POST", "/api/collections/users/records", &fields), "user creation")
      .at("id")
      .get<std::string>();
}

PbReply PocketBase::admin(std::string_view method, std::string_view path, const json* body) {
  return as(superuser_token_, method, path, body);
}

PbReply PocketBase::as(std::string_view token, std::string_view method, std::string_view path,
                       const json* body) {
  return request(port_, token, method, path, body);
}

std::string PocketBase::log() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  constexpr std::size_t keep = 8000;
  // Keeps only the last 8000 bytes so failure messages stay short; a 10000-byte log returns its
  // bytes from offset 2000 on.
  return all.size() > keep ? all.substr(all.size() - keep) : all;
}

}  // namespace veltrane::test

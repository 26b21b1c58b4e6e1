// The service's install, uninstall and status over a scripted systemctl and a temporary unit
// folder, its main routine under a fake NOTIFY_SOCKET, and the built program's `service run`
// serving a shared workspace until SIGTERM.
#include "src/service/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "base/process.hpp"
#include "src/home/address.hpp"
#include "src/home/secret.hpp"
#include "src/home/status.hpp"
#include "src/service/service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::TempFolder;
using test::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// systemd as a script: records its calls; `show` answers from the unit folder and the file
// `active`; a file `fail-{verb}` makes that verb fail.
struct FakeSystemd {
  // Every fake file lives under this temporary root, so each test gets its own call log, unit
  // folder and switches.
  TempFolder root;
  fs::path units = root / "units";
  fs::path program = root / "systemctl";
  // Read by the rights callback each time it is called, so a test can flip it between installs.
  bool root_rights = true;

  // Starts with an empty unit folder and an `active` file saying "active", so a unit file that is
  // present reads as running.
  FakeSystemd() {
    fs::create_directories(units);
    write_text(root / "active", "active");
    // The script appends its arguments to `calls`, then exits 1 if `fail-<first argument>` exists.
    // For `show` it takes the last argument as the unit: "Version" prints Version=252, and a unit
    // with a file in the unit folder reports loaded with the state from `active`. Any other unit
    // reports not-found and inactive.
    write_text(program, "#!/bin/sh\n"
                        "echo \"$@\" >> '" + (root / "calls").string() + "'\n"
                        "[ -e '" + root.path().string() + "/fail-'\"$1\" ] && exit 1\n"
                        "if [ \"$1\" = show ]; then\n"
                        "  last=\"\"; for a in \"$@\"; do last=\"$a\"; done\n"
                        "  if [ \"$last\" = Version ]; then echo Version=252; exit 0; fi\n"
                        "  if [ -e '" + units.string() + "'/\"$last\".service ]; then\n"
                        "    printf 'LoadState=loaded\\nActiveState=%s\\n' \"$(cat '" + (root / "active").string() + "')\"\n"
                        "  else printf 'LoadState=not-found\\nActiveState=inactive\\n'; fi\n"
                        "fi\n"
                        "exit 0\n");
    // owner_all includes the execute bit, which the control needs to run the script.
    fs::permissions(program, fs::perms::owner_all);
  }
  // Binds the script, the unit folder and a callback that reads root_rights live rather than a
  // copy of it.
  platform::SystemctlServiceControl control() {
    return platform::SystemctlServiceControl(program.string(), units, [this] { return root_rights; });
  }
  // Empty until the script has run at least once, because only the script creates `calls`.
  std::string calls() const { return fs::exists(root / "calls") ? read_text(root / "calls") : ""; }
  // The file's presence alone makes the script exit 1 for that verb; its content is unused.
  void fail(const std::string& verb) { write_text(root / ("fail-" + verb), ""); }
};

// Writes a workspace's configuration where workspace_folder puts it for `address`. A secret file
// is written only for the "file" store. The ASSERTs end this void helper early, and the caller
// keeps running.
void pair(const fs::path& home, const std::string& address, const std::string& mode, const std::string& store,
          const std::string& secret = "vlt_secret") {
  PairedWorkspace paired;
  paired.folder = workspace_folder(home, address);
  paired.config.workspace = address;
  paired.config.helper_id = "hlp_1";
  paired.config.name = "Farm";
  paired.config.mode = mode;
  paired.config.secret_store = store;
  ASSERT_TRUE(write_workspace_config(paired.folder, paired.config));
  if (store == "file") { ASSERT_TRUE(write_secret_file(paired.folder, secret)); }
}

// Folds success and failure into one string, so a single EXPECT_EQ checks both the outcome and its
// text.
std::string text_of(const ServiceText& text) { return text ? "ok: " + *text : "failed: " + text.error(); }

struct ServiceInstall : ::testing::Test {
  FakeSystemd systemd;
  TempFolder home;
  // The space in the path checks that ExecStart quotes the program.
  fs::path program = "/opt/veltrane helper/veltrane-helper";

  // Probes the rights again on every call, so changes to root_rights between calls take effect.
  std::string install(bool managed = false) {
    auto control = systemd.control();
    return text_of(install_service_command(program, home.path(), probe_install_rights("someone", control), managed, control));
  }
};

// The refusals come in a fixed order: an empty home comes first even without rights, then missing
// rights, then no shared pairing, then a shared pairing whose secret is in the keychain.
TEST_F(ServiceInstall, RefusesBeforeTouchingTheManagerWhenThePairingsDoNotAllowIt) {
  systemd.root_rights = false;
  EXPECT_EQ(install(), "failed: No helper is paired in " + home.path().string() +
                           ": pair it first with veltrane-helper pair <workspace>");
  pair(home.path(), "https://personal.example", "personal", "keychain");
  EXPECT_EQ(install(), "failed: Run it from a terminal opened as an administrator: a Windows service is set up for "
                       "the whole computer.");
  systemd.root_rights = true;
  EXPECT_EQ(install(), "failed: A service for the whole computer takes jobs from the workspaces that paired this "
                       "computer for the team, and none did.\nA personal helper installs without sudo, and starts when "
                       "you sign in.");
  pair(home.path(), "https://team.example", "shared", "keychain");
  // The expected text names the secret file inside the shared workspace's own folder.
  EXPECT_EQ(install(), "failed: The helper's secret is in the keychain, which a service started with the computer "
                       "cannot read.\nA shared helper moves it to " +
                           (workspace_folder(home.path(), "https://team.example").dir / "secret").string() +
                           " the next time it runs: run `veltrane-helper run` once as the account that paired it, "
                           "then install again.");
  // None of the refusals wrote a unit or enabled anything.
  EXPECT_TRUE(fs::is_empty(systemd.units));
  EXPECT_THAT(systemd.calls(), Not(HasSubstr("enable")));
}

// A shared pairing with a file secret is the case that installs.
TEST_F(ServiceInstall, WritesTheUnitEnablesAndStartsIt) {
  pair(home.path(), "https://team.example", "shared", "file");
  // managed=true is what puts "--managed" before "service run" in ExecStart.
  EXPECT_EQ(install(true), "ok: Installed the Windows service veltrane-helper: it runs from when the computer "
                           "starts, and again after a crash.\nIts log: " +
                               (home / "helper.log").string());
  const std::string unit = read_text(systemd.units / "veltrane-helper.service");
  EXPECT_THAT(unit, HasSubstr("Type=notify\n"));
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"/opt/veltrane helper/veltrane-helper\" \"--home\" \"" + home.path().string() +
                              "\" \"--managed\" \"service\" \"run\"\n"));
  EXPECT_THAT(unit, HasSubstr("Restart=on-failure\nRestartSec=5\n"));
  // The stop goes to the helper alone, which passes it on to its adapters' keepers.
  EXPECT_THAT(unit, HasSubstr("KillMode=mixed\n"));
  EXPECT_THAT(unit, HasSubstr("WantedBy=multi-user.target\n"));
  // The unit is reloaded before it is enabled, and enabled before it is started.
  EXPECT_THAT(systemd.calls(), HasSubstr("daemon-reload\nenable veltrane-helper\nstart veltrane-helper\n"));

  // A second install finds the service there and leaves it as it was.
  write_text(systemd.units / "veltrane-helper.service", "kept");
  EXPECT_EQ(install(), "failed: Could not create the service: IO error in winapi call");
  EXPECT_EQ(read_text(systemd.units / "veltrane-helper.service"), "kept");

  // The service status line.
  auto control = systemd.control();
  // `active` still reads "active" and the unit file exists, so the status is "running".
  EXPECT_EQ(service_status_text(control), "running");
}

// The unit file is written before the start, so it stays in place when the start fails.
TEST_F(ServiceInstall, WithoutManagedAndWhenTheStartFails) {
  pair(home.path(), "https://team.example", "shared", "file");
  systemd.fail("start");
  EXPECT_EQ(install(), "failed: Created the service, but could not start it: IO error in winapi call");
  // Without managed, "--home" is followed directly by "service" "run".
  EXPECT_THAT(read_text(systemd.units / "veltrane-helper.service"),
              HasSubstr("\"--home\" \"" + home.path().string() + "\" \"service\" \"run\"\n"));
}

TEST_F(ServiceInstall, UninstallAsksARunningServiceToStopWithoutWaitingAndRemovesIt) {
  auto control = systemd.control();
  // With no unit file, `show` reports not-found and nothing is removed.
  EXPECT_EQ(text_of(uninstall_system_service(control)), "ok: No helper service is installed here.");
  write_text(systemd.units / "veltrane-helper.service", "[Unit]\n");
  EXPECT_EQ(text_of(uninstall_system_service(control)), "ok: Removed the Windows service veltrane-helper.");
  EXPECT_FALSE(fs::exists(systemd.units / "veltrane-helper.service"));
  // A running unit is stopped with --no-block, then disabled, and the manager is reloaded.
  EXPECT_THAT(systemd.calls(), HasSubstr("stop --no-block veltrane-helper\ndisable veltrane-helper\ndaemon-reload\n"));

  // A stopped service is not asked to stop.
  write_text(systemd.units / "veltrane-helper.service", "[Unit]\n");
  write_text(systemd.root / "active", "inactive");
  // Clearing the log lets the next check see only this uninstall's calls.
  fs::remove(systemd.root / "calls");
  EXPECT_EQ(text_of(uninstall_system_service(control)), "ok: Removed the Windows service veltrane-helper.");
  EXPECT_THAT(systemd.calls(), Not(HasSubstr("stop")));

  // A failing `show` ends the uninstall with the manager error.
  systemd.fail("show");
  EXPECT_EQ(text_of(uninstall_system_service(control)),
            "failed: Could not reach the service manager (run it as an administrator): IO error in winapi call");
}

// A datagram socket standing in for systemd's notification socket.
struct NotifySocket {
  TempFolder folder;
  std::string path = (folder / "notify").string();
  // Created in the member initializer, so the descriptor exists before the constructor binds it.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  NotifySocket() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so sun_path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A 30 second receive timeout makes next() return "(nothing)" instead of blocking a test
    // forever.
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() { ::close(fd); }
  // Returns one datagram per call, up to 256 bytes.
  std::string next() {
    char buffer[256];
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    return got < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<std::size_t>(got));
  }
};

// The fake environment has no NOTIFY_SOCKET, so the dispatcher refuses without calling any hook.
TEST(ServiceMain, RefusesWithoutTheManager) {
  test::FakeEnvironment environment;
  auto ran = run_service_dispatcher(environment, ServiceRunHooks{});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "Not started by the service manager: IO error in winapi call");
}

// The worker blocks on a shared future until the test releases it, so only the stop callback can
// end this run. The dispatcher runs on its own thread and hands its stop callback to
// register_stop. Calling that callback must make it end the children once, send STOPPING=1 and
// return 0.
TEST(ServiceMain, ReportsReadyAndOnStopEndsTheChildrenAndReportsStopping) {
  NotifySocket notify;
  test::FakeEnvironment environment{{"NOTIFY_SOCKET", notify.path}};
  std::function<void()> post_stop;
  std::atomic<bool> registered{false};
  std::atomic<int> ended{0};
  ServiceRunHooks hooks;
  hooks.register_stop = [&](std::function<void()> post) {
    post_stop = std::move(post);
    registered = true;
    return true;
  };
  auto release = std::make_shared<std::promise<void>>();
  auto worker_done = release->get_future().share();
  hooks.worker = [worker_done] {
    worker_done.wait();
    return 0;
  };
  hooks.end_children = [&] { ++ended; };
  auto result = std::async(std::launch::async, [&] { return run_service_dispatcher(environment, hooks); });
  // READY=1 arrives before the test uses the callback, so registration has happened by then.
  EXPECT_EQ(notify.next(), "READY=1");
  ASSERT_TRUE(registered.load());
  post_stop();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  // Unblocks the worker, which the dispatcher returned without.
  release->set_value();
}

// A worker that returns on its own ends the run with its code, and a negative code is reported as
// 0. The socket is reused, so each run must send exactly READY=1 and then STOPPING=1.
TEST(ServiceMain, AWorkerThatEndsGivesItsPositiveExitCode) {
  NotifySocket notify;
  test::FakeEnvironment environment{{"NOTIFY_SOCKET", notify.path}};
  for (auto [code, reported] : {std::pair{3, 3}, std::pair{0, 0}, std::pair{-2, 0}}) {
    ServiceRunHooks hooks;
    hooks.worker = [code = code] { return code; };
    EXPECT_EQ(run_service_dispatcher(environment, hooks), reported);
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_EQ(notify.next(), "STOPPING=1");
  }
}

// The subcommand passes on the worker's code but limits it to 255: 300 gives 255. It sets
// VELTRANE_HELPER_SERVICE to "system" in the environment it is given and writes nothing to `err`
// on success.
TEST(ServiceMain, TheSubcommandEndsWithTheWorkersExitCode) {
  NotifySocket notify;
  for (auto [code, expected] : {std::pair{4, 4}, std::pair{1, 1}, std::pair{0, 0}, std::pair{300, 255}}) {
    test::FakeEnvironment environment{{"NOTIFY_SOCKET", notify.path}};
    ServiceRunHooks hooks;
    hooks.worker = [code = code] { return code; };
    std::ostringstream err;
    EXPECT_EQ(run_service_subcommand(environment, err, hooks), expected) << code;
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(environment.get("VELTRANE_HELPER_SERVICE"), "system");
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_EQ(notify.next(), "STOPPING=1");
  }
  // Without NOTIFY_SOCKET the subcommand prints the dispatcher's error as one line and returns 1.
  test::FakeEnvironment typed;
  std::ostringstream err;
  EXPECT_EQ(run_service_subcommand(typed, err, ServiceRunHooks{}), 1);
  EXPECT_EQ(err.str(), "Not started by the service manager: IO error in winapi call\n");
}

// Runs the built program against a fake workspace.
TEST(ServiceEndToEnd, ServesSharedWorkspacesUntilSigtermAndLeavesTheStatusFiles) {
  TempFolder root;
  const fs::path home = root / "home";
  test::FakeWorkspace workspace;
  // A 50 ms hold keeps the fake workspace's long polls short.
  workspace.pair_with("vlt_secret", {{"id", "hlp_1"}, {"name", "Farm"}, {"mode", "shared"}});
  workspace.set_long_poll_hold(50ms);
  pair(home, workspace.address(), "shared", "file");
  const auto folder = workspace_folder(home, workspace.address());
  NotifySocket notify;
  const std::string systemctl = (root / "bin" / "systemctl").string();
  // The systemctl placed first on PATH says no unit is installed.
  write_text(systemctl, "#!/bin/sh\nprintf 'LoadState=not-found\\nActiveState=inactive\\n'\n");
  fs::permissions(systemctl, fs::perms::owner_all);

  // Starts the built program with VELTRANE_ variables and any inherited NOTIFY_SOCKET removed, so
  // only `with_socket` decides whether the manager appears present. HOME points at a scratch
  // profile, and kill_on_drop ends the process if a test assertion returns early.
  auto start = [&](bool with_socket) {
    base::SpawnOptions options;
    options.program = VELTRANE_HELPER_EXE;
    options.args = {"--home", home.string(), "service", "run"};
    options.stdin_mode = base::StdioMode::null;
    options.stdout_mode = base::StdioMode::null;
    // stderr is piped only for the terminal run, whose message is read.
    options.stderr_mode = with_socket ? base::StdioMode::null : base::StdioMode::pipe;
    options.kill_on_drop = true;
    auto environment = base::current_environment();
    std::erase_if(environment, [](const std::string& entry) {
      return entry.starts_with("VELTRANE_") || entry.starts_with("NOTIFY_SOCKET=");
    });
    if (with_socket) base::set_environment_variable(environment, "NOTIFY_SOCKET", notify.path);
    base::set_environment_variable(environment, "HOME", (root / "profile").string());
    base::set_environment_variable(environment, "PATH",
                                   (root / "bin").string() + ":" + base::environment_value(environment, "PATH").value_or("/usr/bin:/bin"));
    options.environment = environment;
    return base::Process::spawn(options);
  };

  // Typed in a terminal.
  {
    auto typed = start(false);
    ASSERT_TRUE(typed);
    base::PipeReader err(typed->take_stderr());
    auto status = typed->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    // Without the socket the program exits 1 with the dispatcher's message.
    EXPECT_EQ(err.read_all(), "Not started by the service manager: IO error in winapi call\n");
  }

  auto service = start(true);
  ASSERT_TRUE(service);
  EXPECT_EQ(notify.next(), "READY=1");
  // Online: the status file says so, and the log (the service's only output) has the line, which
  // the worker writes just after the status.
  ASSERT_TRUE(test::eventually([&] {
    auto record = read_status_file(folder);
    return record && record->state == "online" &&
           read_text(home / "helper.log").find("Online as Farm (shared)") != std::string::npos;
  }, 60s)) << read_text(home / "helper.log");
  // Being online means the workspace has received a manifest.
  EXPECT_TRUE(workspace.last_manifest());
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  auto ended = service->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited());
  EXPECT_EQ(ended->code, 0);
  // Not marked: the process ended without touching the status files.
  EXPECT_EQ(read_status_file(folder)->state, "online");
}

}  // namespace
}  // namespace veltrane::helper

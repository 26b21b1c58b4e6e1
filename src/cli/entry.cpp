/*
 * Runs the program from its raw arguments to its exit status. run_main prepares the process,
 * records the arguments and calls run_entry with the real environment, folders and streams.
 * run_entry parses; help, version and usage errors end there. Otherwise it applies the global
 * options, resolves the helper home, migrates an older layout, clears stale temporary files and
 * dispatches the command.
 */
#include "src/cli/entry.hpp"

#include <iostream>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "platform/heap.hpp"
#include "src/agents/files.hpp"
#include "src/home/home.hpp"
#include "src/home/migration.hpp"
#include "src/update/self_update.hpp"

namespace veltrane::helper {

// Example: -1 gives 0, 300 gives 255, 2 stays 2.
int clamp_exit_code(int code) { return code < 0 ? 0 : code > 255 ? 255 : code; }

int run_entry(const std::vector<std::string>& args, platform::Environment& environment,
              const platform::KnownFolders& folders, std::ostream& out, std::ostream& err,
              const CommandHandlers& handlers) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    (exit->to_stdout ? out : err) << exit->text << std::flush;
    return exit->code;
  }
  const Cli& cli = std::get<Cli>(parsed);

  if (cli.managed) set_helper_managed();
  // Before the home is resolved and before any child process starts: they inherit it.
  if (cli.home && !environment.set("VELTRANE_HELPER_HOME", cli.home->native())) {
    err << fmt::format("Could not set VELTRANE_HELPER_HOME to {}.\n", cli.home->string()) << std::flush;
    return 1;
  }
  const std::filesystem::path home = resolve_helper_home(environment, folders);

  if (auto migrated = migrate_legacy_layout(home); !migrated) {
    // A failed migration is reported, but the command still runs.
    err << fmt::format("Could not move this helper's pairing to its workspace's folder: {}\n", migrated.error());
  }

  // Writes that a crash interrupted leave their temporary files behind.
  remove_stale_temporary_files_of_home(home);
  base::remove_stale_temporary_files(find_agent_host_home(environment, folders));

  const CommandContext context{home, cli.workspace, out, err, environment};
  const int code = dispatch_command(context, cli.command, handlers);
  // Both streams are flushed so every output is written before the status is returned.
  out << std::flush;
  err << std::flush;
  return clamp_exit_code(code);
}

int run_main(int argc, char** argv) {
  platform::bound_heap_arenas();  // before any thread starts
  base::ignore_sigpipe();
  const std::vector<std::string> args(argv, argv + argc);
  // Records the arguments so that program_at_start can find this program later, for example when
  // `service install` runs.
  note_program_at_start(args);
  return run_entry(args, platform::process_environment(), platform::system_known_folders(), std::cout, std::cerr,
                   builtin_command_handlers());
}

}  // namespace veltrane::helper

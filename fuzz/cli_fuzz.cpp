// The command line: any argument vector (the input split at NUL bytes, the first being the
// program's path) gives a command or an exit with a text, never a crash. Help and version go to
// standard output with code 0, usage errors to standard error with code 2; every text is UTF-8
// and ends with a line break; whatever the matcher takes, the reader turns into a command.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "check.hpp"
#include "src/cli/cli.hpp"

namespace {

using veltrane::fuzz::check;
using veltrane::helper::Cli;
using veltrane::helper::CliExit;
using veltrane::helper::CliMatches;

constexpr std::size_t kMaxArgs = 24;

void check_exit(const CliExit& exit) {
  check(exit.code == 0 || exit.code == 2, "an exit code other than 0 or 2");
  check(exit.to_stdout == (exit.code == 0), "help or an error on the wrong stream");
  check(!exit.text.empty() && exit.text.back() == '\n', "an exit text without its line break");
  check(veltrane::base::is_valid_utf8(exit.text), "an exit text that is not UTF-8");
}

// The ids of the arguments whose values are paths, taken as the system gives them.
void path_ids(const veltrane::helper::CommandDecl& decl, std::vector<std::string>& out) {
  for (const auto& arg : decl.args)
    if (arg.path_value) out.emplace_back(arg.id);
  for (const auto& sub : decl.subcommands) path_ids(sub, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = veltrane::fuzz::as_text(data, size);
  while (args.size() < kMaxArgs) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  static const auto decl = veltrane::helper::define_cli();
  const auto matched = veltrane::helper::match_cli(decl, args);
  const auto parsed = veltrane::helper::parse_cli(args);
  if (const auto* exit = std::get_if<CliExit>(&matched)) {
    check_exit(*exit);
    const auto* same = std::get_if<CliExit>(&parsed);
    check(same && same->code == exit->code && same->text == exit->text, "parse_cli and match_cli disagree");
    return 0;
  }
  const auto* cli = std::get_if<Cli>(&parsed);
  check(cli != nullptr, "matched arguments that the reader refuses");
  std::vector<std::string> paths;
  path_ids(decl, paths);
  for (const auto& [id, value] : std::get<CliMatches>(matched).values) {
    const bool path = std::find(paths.begin(), paths.end(), id) != paths.end();
    check(path || veltrane::base::is_valid_utf8(value), "a value other than a path that is not UTF-8");
  }
  if (cli->workspace) check(veltrane::base::is_valid_utf8(*cli->workspace), "a workspace that is not UTF-8");
  return 0;
}

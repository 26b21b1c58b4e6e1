/*
 * Declares the helper's command tree as data and parses argv against it in two stages. match_cli
 * walks the tokens, descends into subcommands and collects option values, flags and positionals
 * into CliMatches. It can instead return a CliExit carrying help, the version or a usage error.
 * read_cli then turns those matches into the typed Cli command, and parse_cli builds the
 * declaration with define_cli and runs both stages. Arguments marked global are inherited by every
 * subcommand below their command, unless the subcommand declares an argument with the same id.
 */
#include "src/cli/cli.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "src/home/address.hpp"

namespace veltrane::helper {

namespace {

using Kind = ArgDecl::Kind;

// Positionals built here are always required, while option and flag keep the declaration's default
// for required.
ArgDecl positional(std::string_view id, std::string_view value_name, std::string help = {}) {
  return {.id = id, .kind = Kind::positional, .value_name = value_name, .required = true, .help = std::move(help)};
}
ArgDecl option(std::string_view id, std::string_view value_name, std::string help) {
  return {.id = id, .kind = Kind::option, .value_name = value_name, .help = std::move(help)};
}
ArgDecl flag(std::string_view id, std::string help) {
  return {.id = id, .kind = Kind::flag, .help = std::move(help)};
}

// Text of the built-in help command, which help_text appends to every command list.
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace

// The returned tree is what match_cli walks and help_text prints. Command names here must match
// the strings read_cli compares, or read_cli reports them as unrecognized subcommands.
CommandDecl define_cli() {
  CommandDecl root{
      .name = "veltrane-helper",
      .about = "Runs things on this computer for your Veltrane workspaces: opens files and launches apps from your tasks.",
      .subcommand_required = true,
  };
  // All three root arguments are global, so they are accepted after any subcommand as well.
  // managed is left out of help but is still parsed.
  root.args = {
      ArgDecl{.id = "home", .kind = Kind::option, .value_name = "FOLDER", .path_value = true, .global = true,
              .help = "The helper's folder, instead of the one in this account's config directory (the same as "
                      "VELTRANE_HELPER_HOME)"},
      ArgDecl{.id = "workspace", .kind = Kind::option, .value_name = "ADDRESS", .global = true,
              .help = "The workspace a command is about, by its address or host, when this computer is paired "
                      "with more than one"},
      ArgDecl{.id = "managed", .kind = Kind::flag, .global = true, .hidden = true,
              .help = "This program belongs to the Veltrane Helper app, which updates it"},
  };
  // Help lists subcommands in this order. Hidden ones, such as service run, can still be matched
  // and read.
  root.subcommands = {
      {.name = "pair",
       .about = "Pair this computer with a workspace (one more, when it already has some), then start taking jobs",
       .args = {positional("workspace", "WORKSPACE",
                           fmt::format("The workspace's address, for example {}", kExampleWorkspaceAddress)),
                option("name", "NAME", "What to call this computer in Veltrane (defaults to its name)"),
                flag("no-browser", "Print the address to open instead of opening the browser"),
                flag("no-run", "Stop once paired instead of taking jobs")}},
      {.name = "run",
       .about = "Take jobs from every workspace this computer is paired with (or the one --workspace names) until "
                "stopped"},
      {.name = "status", .about = "Show the workspaces this helper is paired with and what it found"},
      {.name = "apps",
       .about = "List the apps this helper offers, or add or remove one of your own",
       .subcommands =
           {{.name = "list", .about = "List the apps this helper offers"},
            {.name = "add",
             .about = "Add a program as an app on this computer; a running helper offers it within seconds",
             .args = {positional("path", "PATH", "The program, such as /Applications/Unreal.app"),
                      option("name", "NAME", "What to call it (the program's name when left out)")}},
            {.name = "remove",
             .about = "Take an app off this computer's list, by its id from `apps list` or its path: one added here "
                      "goes, any other stays on the disk, no longer offered, until `apps restore`",
             .args = {positional("id", "ID")}},
            {.name = "restore",
             .about = "Put an app taken off the list back on it, by its id or path",
             .args = {positional("id", "ID")}}}},
      {.name = "actions", .about = "List each workspace's actions, from its own actions folder"},
      {.name = "rename",
       .about = "Rename this computer in a workspace (your own computer only)",
       .args = {positional("name", "NAME")}},
      {.name = "unpair", .about = "Take this computer off a workspace and forget it there; the others stay paired"},
      {.name = "update",
       .about = "Update this helper to the newest build its workspaces offer",
       .args = {flag("check", "Only say whether there is one")}},
      {.name = "service",
       .about = "Run the helper as a service that starts with the computer",
       .subcommands =
           {{.name = "install",
             .about = "Set it up and start it: with sudo or as an administrator for the whole computer, otherwise "
                      "for you from when you sign in",
             .args = {option("user", "USER", "The account it runs as (with sudo; the one that ran sudo when left out)")}},
            {.name = "uninstall", .about = "Stop it and take it away"},
            {.name = "status", .about = "Say whether it is installed and running"},
            {.name = "run", .about = "What the Windows service manager starts", .hidden = true}},
       .subcommand_required = true},
      {.name = "agents",
       .about = "Your agents on this computer (a personal helper whose owner turned on Run my agents here)",
       .subcommands = {{.name = "status", .about = "Say whether your agents run here, and the coding tools it found"},
                       {.name = "link",
                        .about = "Link a coding tool, so your agents run with it here",
                        .args = {positional("tool", "TOOL", "claude, codex, cursor, grok or antigravity")}},
                       {.name = "unlink",
                        .about = "Stop running your agents with a coding tool here",
                        .args = {positional("tool", "TOOL")}},
                       {.name = "on", .about = "Turn Run my agents here on for this computer, in one workspace"},
                       {.name = "off", .about = "Turn Run my agents here off for this computer, in one workspace"}}},
  };
  return root;
}

// Linear scan over the stored pairs. match_cli removes any earlier pair before adding one, so each
// id has at most one pair.
const std::string* CliMatches::value(std::string_view id) const {
  for (const auto& [k, v] : values) {
    if (k == id) return &v;
  }
  return nullptr;
}

bool CliMatches::flag(std::string_view id) const { return std::find(flags.begin(), flags.end(), id) != flags.end(); }

namespace {

// One level of the command path while parsing: the command and the global arguments it inherits.
struct Level {
  const CommandDecl* decl;
  std::vector<const ArgDecl*> globals;  // inherited, not shadowed by the command's own
  // True only at the top command, which is the only level where -V and --version are honored.
  bool is_root;

  // Looks up a named argument by id: the command's own options and flags first, then its inherited
  // globals. Positionals are never matched by name.
  const ArgDecl* named(std::string_view name) const {
    for (const auto& a : decl->args) {
      if (a.kind != Kind::positional && a.id == name) return &a;
    }
    for (const ArgDecl* a : globals) {
      if (a->id == name) return a;
    }
    return nullptr;
  }
  std::vector<const ArgDecl*> positionals() const {
    std::vector<const ArgDecl*> out;
    for (const auto& a : decl->args) {
      if (a.kind == Kind::positional) out.push_back(&a);
    }
    return out;
  }
};

// Candidates are the parent's inherited globals followed by the parent's own global arguments. A
// candidate is dropped when the subcommand declares the same id or an earlier candidate already
// supplied it. For example, root's --home reaches apps and then apps add.
Level enter(const Level& parent, const CommandDecl& sub) {
  Level level{&sub, {}, false};
  std::vector<const ArgDecl*> candidates = parent.globals;
  for (const auto& a : parent.decl->args) {
    if (a.global) candidates.push_back(&a);
  }
  for (const ArgDecl* g : candidates) {
    const bool shadowed = std::any_of(sub.args.begin(), sub.args.end(), [&](const ArgDecl& a) { return a.id == g->id; });
    const bool already = std::any_of(level.globals.begin(), level.globals.end(), [&](const ArgDecl* a) { return a->id == g->id; });
    if (!shadowed && !already) level.globals.push_back(g);
  }
  return level;
}

// Forms used in help rows and error messages, for example "<PATH>", "--name <NAME>" and "--check".
std::string arg_display(const ArgDecl& a) {
  switch (a.kind) {
    case Kind::positional: return fmt::format("<{}>", a.value_name);
    case Kind::option: return fmt::format("--{} <{}>", a.id, a.value_name);
    case Kind::flag: return fmt::format("--{}", a.id);
  }
  return {};
}

std::string command_line_name(std::string_view program, const std::vector<std::string>& path) {
  std::string out(program);
  for (const auto& p : path) out += " " + p;
  return out;
}

// For example, at apps add with program "veltrane-helper" this gives "Usage: veltrane-helper apps
// add [OPTIONS] <PATH>".
std::string usage_line(const Level& level, std::string_view program, const std::vector<std::string>& path) {
  std::string out = fmt::format("Usage: {} [OPTIONS]", command_line_name(program, path));
  for (const ArgDecl* p : level.positionals()) {
    out += p->required ? fmt::format(" <{}>", p->value_name) : fmt::format(" [{}]", p->value_name);
  }
  if (!level.decl->subcommands.empty()) out += level.decl->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Pads the left column to the longest left text. A row with empty right text is printed alone,
// without padding.
std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    if (right.empty()) {
      out += fmt::format("  {}\n", left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  }
  return out;
}

// Sections in order: about, usage, Commands (visible subcommands plus help), Arguments
// (positionals), then Options. Options lists the command's own options, inherited globals, -h, and
// -V at the root only. Hidden arguments are left out.
std::string help_text(const Level& level, std::string_view program, const std::vector<std::string>& path) {
  const CommandDecl& decl = *level.decl;
  std::string out = fmt::format("{}\n\n{}\n", decl.about, usage_line(level, program, path));
  if (!decl.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : decl.subcommands) {
      if (!sub.hidden) rows.emplace_back(std::string(sub.name), sub.about);
    }
    rows.emplace_back("help", std::string(kHelpCommandAbout));
    out += "\nCommands:\n" + two_columns(rows);
  }
  const auto positionals = level.positionals();
  if (!positionals.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ArgDecl* p : positionals) rows.emplace_back(arg_display(*p), p->help);
    out += "\nArguments:\n" + two_columns(rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](const ArgDecl& a) {
    if (a.kind != Kind::positional && !a.hidden) rows.emplace_back("    " + arg_display(a), a.help);
  };
  for (const auto& a : decl.args) add(a);
  for (const ArgDecl* g : level.globals) add(*g);
  rows.emplace_back("-h, --help", "Print help");
  if (level.is_root) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n" + two_columns(rows);
  return out;
}

// Every parsing error uses exit code 2 and shows the current level's usage line, so the usage
// matches the command the user had reached.
CliExit usage_error(const Level& level, std::string_view program, const std::vector<std::string>& path,
                    const std::string& message) {
  return {2, false,
          fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                      usage_line(level, program, path))};
}

// Falls back to "veltrane-helper" when argv is empty or argv[0] has no file name. Otherwise the
// file name is repaired to valid UTF-8 for printing.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "veltrane-helper";
  const std::string name = std::filesystem::path(args[0]).filename().string();
  return name.empty() ? "veltrane-helper" : base::to_valid_utf8(name);
}

// Tokens echoed in error messages may hold arbitrary bytes, so they are repaired to valid UTF-8
// first.
std::string shown(std::string_view token) { return base::to_valid_utf8(token); }

}  // namespace

std::variant<CliMatches, CliExit> match_cli(const CommandDecl& decl, const std::vector<std::string>& args) {
  const std::string program = program_name(args);
  Level level{&decl, {}, true};
  CliMatches matches;
  std::vector<std::string> seen_here;  // ids given at the current level
  std::size_t positional_index = 0;
  // Set by a bare "--". After it, every token, including one starting with '-', is taken as a
  // subcommand name or a positional.
  bool only_positionals = false;

  // When nothing follows the program name, the root help is printed with exit code 2.
  if (args.size() <= 1) return CliExit{2, false, help_text(level, program, {})};

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& token = args[i];
    const auto error = [&](const std::string& message) { return usage_error(level, program, matches.path, message); };

    if (!only_positionals && token == "--") {
      only_positionals = true;
      continue;
    }
    // Long forms are "--name" and "--name=value". Only the first '=' splits, so "--name=a=b" gives
    // the value "a=b".
    if (!only_positionals && token.starts_with("--")) {
      const std::string body = token.substr(2);
      const auto eq = body.find('=');
      const std::string name = body.substr(0, eq);
      std::optional<std::string> inline_value;
      if (eq != std::string::npos) inline_value = body.substr(eq + 1);
      // --help and --version are built in rather than declared. Given with "=value", they fall
      // through to the lookup and fail as unexpected arguments unless declared.
      if (name == "help" && !inline_value) return CliExit{0, true, help_text(level, program, matches.path)};
      if (name == "version" && level.is_root && !inline_value) {
        return CliExit{0, true, fmt::format("{} {}\n", decl.name, kVersionText)};
      }
      const ArgDecl* arg = level.named(name);
      if (!arg) return error(fmt::format("unexpected argument '{}' found", shown(token)));
      // Repeats are checked per level only. seen_here is cleared on entering a subcommand, so a
      // global may appear once before and once after it, and the later value replaces the earlier.
      if (std::find(seen_here.begin(), seen_here.end(), arg->id) != seen_here.end()) {
        return error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(*arg)));
      }
      seen_here.emplace_back(arg->id);
      if (arg->kind == Kind::flag) {
        if (inline_value) {
          return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   shown(*inline_value), arg_display(*arg)));
        }
        // A flag already set at an outer level is not added a second time.
        if (!matches.flag(arg->id)) matches.flags.emplace_back(arg->id);
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        value = args[++i];
      } else {
        return error(fmt::format("a value is required for '{}' but none was supplied", arg_display(*arg)));
      }
      // An empty folder would silently mean the current folder.
      if (arg->path_value && value.empty()) {
        return error(fmt::format("a value is required for '{}' but none was supplied", arg_display(*arg)));
      }
      // Path values skip the UTF-8 check so folders with any bytes in their names work. Every
      // other value must be valid UTF-8.
      if (!arg->path_value && !base::is_valid_utf8(value)) return error("invalid UTF-8 was detected in one or more arguments");
      // Removing first keeps one pair per id, replacing a value given at an outer level.
      std::erase_if(matches.values, [&](const auto& kv) { return kv.first == arg->id; });
      matches.values.emplace_back(arg->id, std::move(value));
      continue;
    }
    // Only -h, and -V at the root, are accepted as short options. A lone "-" is not an option and
    // falls through to the checks below.
    if (!only_positionals && token.size() > 1 && token[0] == '-') {
      if (token == "-h") return CliExit{0, true, help_text(level, program, matches.path)};
      if (token == "-V" && level.is_root) return CliExit{0, true, fmt::format("{} {}\n", decl.name, kVersionText)};
      return error(fmt::format("unexpected argument '{}' found", shown(token)));
    }
    if (!base::is_valid_utf8(token)) return error("invalid UTF-8 was detected in one or more arguments");

    // While the current command has subcommands, a plain token must name one of them, so this
    // level's positionals are never filled.
    if (!level.decl->subcommands.empty()) {
      if (token == "help") {
        // `help [COMMAND...]`: the help of this level or of the command path named after it.
        Level target = level;
        std::vector<std::string> path = matches.path;
        for (std::size_t j = i + 1; j < args.size(); ++j) {
          const auto& subs = target.decl->subcommands;
          const auto found = std::find_if(subs.begin(), subs.end(), [&](const CommandDecl& c) { return c.name == args[j]; });
          if (found == subs.end()) {
            return usage_error(target, program, path, fmt::format("unrecognized subcommand '{}'", shown(args[j])));
          }
          target = enter(target, *found);
          path.push_back(args[j]);
        }
        return CliExit{0, true, help_text(target, program, path)};
      }
      const auto& subs = level.decl->subcommands;
      const auto found = std::find_if(subs.begin(), subs.end(), [&](const CommandDecl& c) { return c.name == token; });
      // The token passed the UTF-8 check above, so it is printed unrepaired.
      if (found == subs.end()) return error(fmt::format("unrecognized subcommand '{}'", token));
      level = enter(level, *found);
      matches.path.push_back(token);
      // Repeat detection and positional counting restart at each new level.
      seen_here.clear();
      positional_index = 0;
      // A command that needs a subcommand shows its help when nothing follows it.
      if (found->subcommand_required && i + 1 == args.size()) {
        return CliExit{2, false, help_text(level, program, matches.path)};
      }
      continue;
    }
    const auto positionals = level.positionals();
    // A positional beyond those declared is an error, not silently ignored.
    if (positional_index >= positionals.size()) return error(fmt::format("unexpected argument '{}' found", token));
    const ArgDecl* arg = positionals[positional_index++];
    // Positionals are stored as id-value pairs in the same list as options, so read_cli reads both
    // through CliMatches::value.
    std::erase_if(matches.values, [&](const auto& kv) { return kv.first == arg->id; });
    matches.values.emplace_back(arg->id, token);
  }

  const auto error = [&](const std::string& message) { return usage_error(level, program, matches.path, message); };
  // Reached when the tokens end on a command that still needs a subcommand, for example "service
  // --home x". The error lists the visible subcommands followed by help.
  if (level.decl->subcommand_required) {
    std::vector<std::string_view> names;
    for (const auto& sub : level.decl->subcommands) {
      if (!sub.hidden) names.push_back(sub.name);
    }
    names.push_back("help");
    return error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                             command_line_name(program, matches.path), fmt::join(names, ", ")));
  }
  // Only required positionals that were never reached are reported, each in its displayed form,
  // such as "<ID>".
  std::vector<std::string> missing;
  const auto positionals = level.positionals();
  for (std::size_t k = positional_index; k < positionals.size(); ++k) {
    if (positionals[k]->required) missing.push_back(arg_display(*positionals[k]));
  }
  if (!missing.empty()) {
    return error(fmt::format("the following required arguments were not provided:\n  {}", fmt::join(missing, "\n  ")));
  }
  return matches;
}

std::variant<Cli, CliExit> read_cli(const CliMatches& m, std::string_view program) {
  // Read failures mean the declaration and this reading disagree; they are formatted against a
  // freshly built declaration, like the parser's own errors.
  const auto fail = [&](const std::string& message) -> CliExit {
    const CommandDecl decl = define_cli();
    return usage_error(Level{&decl, {}, true}, program, {}, message);
  };
  // Thrown by required and caught below, so any missing required value becomes a single usage
  // error that names its id.
  struct Missing {
    std::string id;
  };
  const auto required = [&](std::string_view id) -> std::string {
    if (const std::string* v = m.value(id)) return *v;
    throw Missing{std::string(id)};
  };
  const auto optional = [&](std::string_view id) -> std::optional<std::string> {
    if (const std::string* v = m.value(id)) return *v;
    return std::nullopt;
  };
  // Returns the path element at depth, or null: depth 0 is the command and depth 1 its subcommand.
  const auto sub = [&](std::size_t depth) -> const std::string* {
    return m.path.size() > depth ? &m.path[depth] : nullptr;
  };

  Cli cli;
  // home is taken from the raw value, which for this path option may hold any bytes.
  if (const std::string* home = m.value("home")) cli.home = std::filesystem::path(*home);
  cli.workspace = optional("workspace");
  cli.managed = m.flag("managed");
  const std::string* command = sub(0);
  if (!command) return fail("a subcommand is required but one was not provided");
  try {
    const std::string& c = *command;
    const std::string* s = sub(1);
    const auto unknown = [&](const std::string& name) { return fail(fmt::format("the subcommand '{}' wasn't recognized", name)); };
    if (c == "pair") {
      cli.command = PairCli{required("workspace"), optional("name"), m.flag("no-browser"), m.flag("no-run")};
    } else if (c == "run") {
      cli.command = RunCli{};
    } else if (c == "status") {
      cli.command = StatusCli{};
    } else if (c == "apps") {
      AppsCli apps;
      // apps and agents given without a subcommand keep their command at its default. service
      // without one is an error.
      if (!s) {
      } else if (*s == "list") {
        apps.command = AppsList{};
      } else if (*s == "add") {
        apps.command = AppsAdd{required("path"), optional("name")};
      } else if (*s == "remove") {
        apps.command = AppsRemove{required("id")};
      } else if (*s == "restore") {
        apps.command = AppsRestore{required("id")};
      } else {
        return unknown(*s);
      }
      cli.command = apps;
    } else if (c == "actions") {
      cli.command = ActionsCli{};
    } else if (c == "rename") {
      cli.command = RenameCli{required("name")};
    } else if (c == "unpair") {
      cli.command = UnpairCli{};
    } else if (c == "update") {
      cli.command = UpdateCli{m.flag("check")};
    } else if (c == "service") {
      if (!s) return fail("a subcommand is required but one was not provided");
      if (*s == "install") {
        cli.command = ServiceCli{ServiceInstall{optional("user")}};
      } else if (*s == "uninstall") {
        cli.command = ServiceCli{ServiceUninstall{}};
      } else if (*s == "status") {
        cli.command = ServiceCli{ServiceStatus{}};
      } else if (*s == "run") {
        cli.command = ServiceCli{ServiceRun{}};
      } else {
        return unknown(*s);
      }
    } else if (c == "agents") {
      AgentsCli agents;
      if (!s) {
      } else if (*s == "status") {
        agents.command = AgentsShowStatus{};
      } else if (*s == "link") {
        agents.command = AgentsLink{required("tool")};
      } else if (*s == "unlink") {
        agents.command = AgentsUnlink{required("tool")};
      } else if (*s == "on") {
        agents.command = AgentsOn{};
      } else if (*s == "off") {
        agents.command = AgentsOff{};
      } else {
        return unknown(*s);
      }
      cli.command = agents;
    } else {
      return unknown(c);
    }
  } catch (const Missing& missing) {
    // The error names the first missing id met while building the command.
    return fail("the following required argument was not provided: " + missing.id);
  }
  return cli;
}

// program_name is computed again for read_cli so its errors name the program the same way
// match_cli's do.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  const CommandDecl decl = define_cli();
  auto matched = match_cli(decl, args);
  if (auto* exit = std::get_if<CliExit>(&matched)) return *exit;
  return read_cli(std::get<CliMatches>(matched), program_name(args));
}

}  // namespace veltrane::helper

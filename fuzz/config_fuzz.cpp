// The files users and other processes may have changed: any bytes as the computer's config.json,
// a workspace's config.json and its status.json, read through the helper's own readers. A reader
// gives a record or an error text (UTF-8, never empty), never a crash; a record that was read is
// written and read back unchanged.
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"
#include "src/home/config.hpp"
#include "src/home/status.hpp"
#include "src/home/workspace_config.hpp"

namespace {

namespace fs = std::filesystem;
using veltrane::fuzz::check;
using veltrane::helper::WorkspaceFolder;

// A home of its own for the process, removed at exit; in memory where there is /dev/shm, since
// every input is written three times.
struct Scratch {
  fs::path home;
  WorkspaceFolder folder;

  Scratch() {
    std::error_code ec;
    const fs::path parent = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (parent / "veltrane-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "no scratch folder");
    home = pattern;
    folder = {home, home / "workspaces" / "team.example"};
    fs::create_directories(folder.dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good(), "could not write a scratch file");
}

void check_error(const std::string& error) {
  check(!error.empty(), "a refused file without a reason");
  check(veltrane::base::is_valid_utf8(error), "an error text that is not UTF-8");
}

// The record as its writer writes it, read again.
template <class Record, class ToJson, class FromJson>
void check_round_trip(const Record& record, ToJson to_json, FromJson from_json) {
  const auto doc = veltrane::base::parse_json_document(veltrane::base::dump_json_pretty(to_json(record)) + "\n");
  check(doc.has_value(), "a written configuration is not JSON");
  const auto again = from_json(*doc);
  check(again.has_value() && *again == record, "a written configuration does not read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = veltrane::fuzz::as_text(data, size);
  const Scratch& s = scratch();

  write(s.home / "config.json", bytes);
  const auto computer = veltrane::helper::read_computer_config(s.home);
  if (computer) {
    check_round_trip(*computer, veltrane::helper::computer_config_to_json, veltrane::helper::computer_config_from_json);
  } else {
    check_error(computer.error());
  }

  write(s.folder.dir / "config.json", bytes);
  const auto workspace = veltrane::helper::read_workspace_config(s.folder);
  if (workspace) {
    check_round_trip(*workspace, veltrane::helper::workspace_config_to_json,
                     veltrane::helper::workspace_config_from_json);
  } else {
    check_error(workspace.error());
  }

  write(s.folder.dir / "status.json", bytes);
  const auto status = veltrane::helper::read_status_file(s.folder);
  check(status == veltrane::helper::status_record_from_text(bytes), "the status file and its text read differently");
  if (status) {
    const auto again = veltrane::helper::status_record_from_text(veltrane::helper::status_record_to_text(*status));
    check(again && *again == *status, "a written status does not read back the same");
    (void)veltrane::helper::is_helper_running(*status, 0);
  }
  return 0;
}

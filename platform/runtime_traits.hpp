// What one kind of computer is called (its system and processor, as workspaces and signed builds
// name them), the names under which the outside runtimes that the agent host downloads for itself
// (the Node.js runtime, the Antigravity ACP server) are published and installed on it, and where
// its known apps are installed. The product targets Windows on x86-64; this build runs on Linux, where the same
// layout and size hints hold under the Linux names. Code picks the value (the host's is
// `kHostRuntimeTraits`), never an #ifdef, so the Windows names stay tested on any build.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace veltrane::platform {

// The processor this program was built for, in the names workspaces and signed builds use.
#if defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "x86_64";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

// A row of the known-apps table: the app's id and name, and where its installer puts its program
// on this kind of computer (up to two patterns, unused ones empty; none: no build for it here).
// Patterns start at a search root ("{pf}": Program Files, "{root}": the file system's root).
struct KnownAppRow {
  std::string_view id;
  std::string_view name;
  std::array<std::string_view, 2> patterns{};
};

inline constexpr KnownAppRow kWindowsKnownApps[] = {
    {"maya", "Maya", {"{pf}/Autodesk/Maya*/bin/maya.exe"}},
    {"nuke", "Nuke", {"{pf}/Nuke*/Nuke*.exe"}},
    {"houdini", "Houdini", {"{pf}/Side Effects Software/Houdini *.*/bin/houdini.exe"}},
    {"blender", "Blender", {"{pf}/Blender Foundation/Blender */blender.exe"}},
    {"photoshop", "Photoshop", {"{pf}/Adobe/Adobe Photoshop */Photoshop.exe"}},
    {"after_effects", "After Effects", {"{pf}/Adobe/Adobe After Effects */Support Files/AfterFX.exe"}},
    {"resolve", "DaVinci Resolve", {"{pf}/Blackmagic Design/DaVinci Resolve/Resolve.exe"}},
    {"excel", "Excel",
     {"{pf}/Microsoft Office/root/Office16/EXCEL.EXE", "{pf86}/Microsoft Office/root/Office16/EXCEL.EXE"}},
    {"word", "Word",
     {"{pf}/Microsoft Office/root/Office16/WINWORD.EXE", "{pf86}/Microsoft Office/root/Office16/WINWORD.EXE"}},
    {"powerpoint", "PowerPoint",
     {"{pf}/Microsoft Office/root/Office16/POWERPNT.EXE", "{pf86}/Microsoft Office/root/Office16/POWERPNT.EXE"}},
    {"libreoffice", "LibreOffice", {"{pf}/LibreOffice/program/soffice.exe"}},
};

// Where the Linux installers put the same apps; Photoshop, After Effects and the Microsoft Office
// programs have no Linux build.
inline constexpr KnownAppRow kLinuxKnownApps[] = {
    {"maya", "Maya", {"{root}/usr/autodesk/maya*/bin/maya"}},
    {"nuke", "Nuke", {"{root}/usr/local/Nuke*/Nuke*"}},
    {"houdini", "Houdini", {"{root}/opt/hfs*/bin/houdini"}},
    {"blender", "Blender", {"{root}/opt/blender*/blender", "{root}/usr/bin/blender"}},
    {"photoshop", "Photoshop", {}},
    {"after_effects", "After Effects", {}},
    {"resolve", "DaVinci Resolve", {"{root}/opt/resolve/bin/resolve"}},
    {"excel", "Excel", {}},
    {"word", "Word", {}},
    {"powerpoint", "PowerPoint", {}},
    {"libreoffice", "LibreOffice", {"{root}/opt/libreoffice*/program/soffice", "{root}/usr/lib/libreoffice/program/soffice"}},
};

struct RuntimeTraits {
  // What this computer is, as pairing and the manifest tell workspaces, and as the trusted comment
  // of a signed build must name it ("universal" fits any processor).
  std::string_view os;
  std::string_view arch;
  // The key under which a workspace's per-system records (a storage root's path, an app's
  // pattern) hold this computer's value.
  std::string_view system_key;
  // Node.js: the distribution's platform name (empty: no build is published for this computer),
  // the size hint of its download, the archive's extension, and the node program's file name.
  std::string_view node_platform;
  std::uint64_t node_download_size = 0;
  std::string_view node_archive_kind;
  std::string_view node_program;
  // The Antigravity ACP server: the release's operating-system folder, its platform name (empty:
  // none is published for this computer), the processor named in messages, and the program.
  std::string_view agy_os;
  std::string_view agy_platform;
  std::string_view agy_processor;
  std::string_view agy_program;
  // The SHA-256 (lower-case hex) that each downloaded archive must have, pinned beside its version
  // and address; empty: none is pinned, and the install refuses to download rather than run
  // unchecked code. A digest is filled in only from the published archive itself.
  std::string_view node_sha256;
  std::string_view agy_sha256;
  // The known-apps table of this kind of computer.
  std::span<const KnownAppRow> known_apps;
};

inline constexpr RuntimeTraits kWindowsRuntimeTraits{
    .os = "windows",
    .arch = "x86_64",
    .system_key = "windows",
    .node_platform = "win-x64",
    .node_download_size = 37'748'736,
    .node_archive_kind = "zip",
    .node_program = "node.exe",
    .agy_os = "windows",
    .agy_platform = "windows-x86_64",
    .agy_processor = "x86_64",
    .agy_program = "agy_acp_server.exe",
    .node_sha256 = "",
    .agy_sha256 = "",
    .known_apps = kWindowsKnownApps,
};

// Node.js publishes its Linux builds as tar.xz archives, named "x64" and "arm64".
inline constexpr RuntimeTraits kLinuxRuntimeTraits{
    .os = "linux",
    .arch = kBuildArch,
    .system_key = "linux",
    .node_platform = kBuildArch == "x86_64" ? "linux-x64" : kBuildArch == "arm64" ? "linux-arm64" : "",
    .node_download_size = 37'748'736,
    .node_archive_kind = "tar.xz",
    .node_program = "bin/node",
    .agy_os = "linux",
    .agy_platform = kBuildArch == "x86_64" ? "linux-x86_64" : kBuildArch == "arm64" ? "linux-arm64" : "",
    .agy_processor = kBuildArch,
    .agy_program = "agy_acp_server",
    .node_sha256 = "",
    .agy_sha256 = "",
    .known_apps = kLinuxKnownApps,
};

// The computer this build runs on.
inline constexpr const RuntimeTraits& kHostRuntimeTraits = kLinuxRuntimeTraits;

}  // namespace veltrane::platform

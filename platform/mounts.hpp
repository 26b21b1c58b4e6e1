// The network shares this computer has connected, as lines of "local name, tab, remote name".
//
// On Windows PowerShell lists the network connections; on Linux the kernel's mount table
// (/proc/self/mountinfo) does: each mount of a network file system (cifs, smb3, nfs, nfs4,
// fuse.sshfs) gives its mount point and its source (such as "//server/share" or "host:/export").
// Reading the table never touches a mount, so a dead server cannot block the caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrane::platform {

// The lines of the network mounts in a mountinfo text, each ending in "\n", in table order. The
// table's octal escapes (such as "\040" for a blank) are decoded; a mount whose point or source
// holds a tab or a line break after decoding is left out, since it would break the lines apart.
// Malformed table lines are skipped.
std::string network_mount_lines(std::string_view mountinfo);

// network_mount_lines of the table file; empty when it cannot be read.
std::string read_network_mount_lines(const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

}  // namespace veltrane::platform

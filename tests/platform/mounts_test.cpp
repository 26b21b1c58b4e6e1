// The mount table read for network drives: network file systems only, escapes decoded, and
// entries that would break the lines apart left out.
#include "platform/mounts.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace veltrane::platform {
namespace {

const char* kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:40 / /mnt/projects rw,relatime shared:20 - cifs //FileServer/Projects rw,vers=3.1.1\n"
    "41 22 0:41 / /mnt/team\\040share rw,relatime - smb3 //nas/Team\\040Share rw\n"
    "42 22 0:42 / /srv/data rw - nfs4 host:/export/data rw,vers=4.2\n"
    "43 22 0:43 / /srv/old rw master:3 - nfs oldhost:/vol rw\n"
    "44 22 0:44 / /home/ada/remote rw,nosuid - fuse.sshfs ada@box:/home/ada rw\n"
    "45 22 0:45 / /mnt/odd\\012name rw - cifs //srv/odd rw\n"
    "46 22 0:46 / /mnt/tab rw - cifs //srv/tab\\011x rw\n"
    "47 22 0:47 / /proc rw - proc proc rw\n"
    "48 22 0:48 / /mnt/back\\134slash rw - cifs //srv/b rw\n"
    "broken line\n"
    "49 22 0:49 / /mnt/short rw - cifs\n";

TEST(Mounts, NetworkMountLinesFromTheTable) {
  EXPECT_EQ(network_mount_lines(kMountinfo),
            "/mnt/projects\t//FileServer/Projects\n"
            "/mnt/team share\t//nas/Team Share\n"
            "/srv/data\thost:/export/data\n"
            "/srv/old\toldhost:/vol\n"
            "/home/ada/remote\tada@box:/home/ada\n"
            "/mnt/back\\slash\t//srv/b\n");
  EXPECT_EQ(network_mount_lines(""), "");
}

TEST(Mounts, ReadsTheTableFileAndAMissingOneGivesNothing) {
  test::TempFolder dir;
  test::write_text(dir / "mountinfo", kMountinfo);
  EXPECT_EQ(read_network_mount_lines(dir / "mountinfo"), network_mount_lines(kMountinfo));
  EXPECT_EQ(read_network_mount_lines(dir / "missing"), "");
  // This process's own table reads without error, whatever it holds.
  const std::string own = read_network_mount_lines();
  EXPECT_TRUE(own.empty() || own.ends_with('\n'));
}

}  // namespace
}  // namespace veltrane::platform

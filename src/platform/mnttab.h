// The mount table as the system reads it ("/etc/mnttab" through getmntent,
// and "mount -p"): a fixture file at the prefixed /etc/mnttab when there is
// one, else the kernel's table of this process (/proc/self/mounts). The
// kernel host's NFS mounts, served through FUSE as type "fuse.nfs", are
// reported as type "nfs" with their special "server:/path".
#pragma once
#include <string>
#include <vector>

struct MntEntry {
  std::string special;
  std::string mountp;
  std::string fstype;
  std::string mntopts;
};

std::vector<MntEntry> mnttab_read();
// The mounts in "mount -p" form: "special - mountp fstype - no options", one a line.
std::string mnttab_mount_p();

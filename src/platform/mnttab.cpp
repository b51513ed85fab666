// The mount table through getmntent.
#include "platform/mnttab.h"

#include <mntent.h>
#include <unistd.h>

#include "platform/prefix.h"

std::vector<MntEntry> mnttab_read() {
  std::string fixture = prefix_path("/etc/mnttab");
  // The fixture counts only under a prefix other than "/", and only when readable. With the root
  // "/", a real /etc/mnttab is passed over for the kernel's table.
  const char* file = prefix_root() != "/" && access(fixture.c_str(), R_OK) == 0 ? fixture.c_str()
                                                                               : "/proc/self/mounts";
  std::vector<MntEntry> out;
  FILE* f = setmntent(file, "r");
  // A table that cannot be opened gives an empty list, the same result as an empty table.
  if (!f) return out;
  mntent buf{};
  char text[8192];
  while (getmntent_r(f, &buf, text, sizeof text)) {
    // The fields of buf point into text, which the next getmntent_r overwrites, so the entry must
    // copy them here.
    MntEntry e{buf.mnt_fsname, buf.mnt_dir, buf.mnt_type, buf.mnt_opts};
    if (e.fstype == "fuse.nfs") e.fstype = "nfs";
    out.push_back(std::move(e));
  }
  endmntent(f);
  return out;
}

std::string mnttab_mount_p() {
  std::string out;
  for (const MntEntry& e : mnttab_read())
    out += e.special + " - " + e.mountp + " " + e.fstype + " - no " + e.mntopts + "\n";
  return out;
}

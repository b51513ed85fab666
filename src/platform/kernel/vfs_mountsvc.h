// The host's mount service: a root-only Unix socket of the host's own at
// "/var/run/kernelhost/mount" (under the path prefix) on which the mount
// stand-in program asks for mounts and unmounts. One request a connection,
// one line of tab-separated fields, one line of answer:
//
//   mount <TAB> nfs <TAB> server:/path <TAB> dir <TAB> options   ->  0  |  errno <TAB> text
//   umount <TAB> dir                                              ->  0  |  errno <TAB> text
#pragma once
#include <string>

std::string vfs_mount_socket_path();
int vfs_mount_service_start();
// Stops serving and unmounts every mount it made; false when some mount still
// had open files after a bounded wait (it is left to the process's exit).
bool vfs_mount_service_stop();

// The same requests made inside the host (tests, start-up).
int vfs_mount_request(const std::string& type, const std::string& special, const std::string& dir,
                      const std::string& options, std::string* why);
int vfs_umount_request(const std::string& dir, std::string* why);

// Host names of this host's own "/etc/hosts" (under the path prefix): each
// host of the rig has its own, which the system resolver does not read.
#pragma once
#include <string>

// The address written for name in the hosts file, or "" when it is not there.
std::string hosts_lookup(const std::string& name);

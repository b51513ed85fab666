// Path prefix: every fixed path of the system ("/opt/Brimvex/...",
// "/devices/pseudo/...", "/dev/rdsk", "/etc/mnttab" ...) goes through here, so
// that BRIMVEX_ROOT (read once, default "/") can move them all.
#pragma once
#include <string>
#include <string_view>

// The prefix in force ("/" unless BRIMVEX_ROOT names another directory).
const std::string& prefix_root();

// An absolute system path moved under the prefix: "/opt/Brimvex/x" becomes
// "<root>/opt/Brimvex/x"; with the root "/" it is returned unchanged.
std::string prefix_path(std::string_view absolute);

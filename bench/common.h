// Pieces every benchmark shares: medians and a private network namespace
// whose loopback carries all of a benchmark's traffic.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Median of the samples (the upper one of an even count); 0 when empty.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The q-quantile (0..1) of the samples; 0 when empty.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

inline double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Moves the process into a network namespace of its own with the loopback
// up (as root; otherwise inside a user namespace of its own as well). Call
// it before any thread starts. Empty on success, else why not.
inline std::string enterPrivateNetwork() {
  int flags = CLONE_NEWNET;
  if (geteuid() != 0) flags |= CLONE_NEWUSER;
  if (unshare(flags) != 0) return std::string("no private network namespace: ") + std::strerror(errno);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr = {};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  int err = errno;
  if (s >= 0) close(s);
  return up ? "" : std::string("loopback up: ") + std::strerror(err);
}

}  // namespace bench

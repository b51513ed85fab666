/*
 * Scans the prefixed hosts file line by line, cutting each at '#', and returns the first address
 * followed by exactly that name, case included.
 */
#include "platform/hosts.h"

#include <fstream>
#include <sstream>

#include "platform/prefix.h"

std::string hosts_lookup(const std::string& name) {
  if (name.empty()) return "";
  std::ifstream hosts(prefix_path("/etc/hosts"));
  std::string line;
  while (std::getline(hosts, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream in(line);
    std::string addr, alias;
    if (!(in >> addr)) continue;
    while (in >> alias)
      if (alias == name) return addr;
  }
  return "";
}

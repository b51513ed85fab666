/*
 * Works out the root directory once, on first use, and puts it before absolute paths; the root is
 * kept without trailing slashes, so joining "/etc/x" to it gives a single slash.
 */
#include "platform/prefix.h"
#include "platform/prefix_testing.h"

#include <cstdlib>
#include <mutex>

namespace {
std::string g_root;
std::once_flag g_once;

void read_root(const char* value) {
  g_root = (value && *value) ? value : "/";
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}
}  // namespace

const std::string& prefix_root() {
  std::call_once(g_once, [] { read_root(std::getenv("BRIMVEX_ROOT")); });
  return g_root;
}

std::string prefix_path(std::string_view absolute) {
  const std::string& root = prefix_root();
  if (root == "/") return std::string(absolute);
  std::string out = root;
  if (absolute.empty() || absolute.front() != '/') out += '/';
  out += absolute;
  return out;
}

void prefix_set_for_test(const char* root) {
  // Uses up the once flag first; otherwise a later first call of prefix_root would read the
  // environment and overwrite the root set here.
  prefix_root();
  read_root(root ? root : std::getenv("BRIMVEX_ROOT"));
}

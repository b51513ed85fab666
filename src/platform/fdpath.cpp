/*
 * Builds a /proc/self/fd name, which works only while the descriptor stays open.
 */
#include "platform/fdpath.h"

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A name that opens the very file an open descriptor holds, for interfaces
// that take only a path (dlopen, bind, a second open with other flags).
#pragma once
#include <string>

std::string fd_path(int fd);

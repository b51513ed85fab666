// Locks between processes of one host: an flock on a file in a directory of
// this user's that nobody else can enter, so no other user can make the lock
// first or hold it. The lock ends with its holder.
#pragma once
#include <string>

// Makes the directory (and missing parents) and checks it: a real directory
// of this user, closed to everybody else. False with the reason in why.
bool privlock_dirReady(const std::string& dir, std::string* why);
// Takes the lock file name in dir, waiting for another holder: its
// descriptor (close it to give the lock back), or -1 with the reason in why.
int privlock_take(const std::string& dir, const char* name, std::string* why);

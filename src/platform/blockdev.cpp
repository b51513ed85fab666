#include "platform/blockdev.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

namespace {

std::string sysDir(dev_t d) {
  return "/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// The whole disk of a partition (read from sysfs), else the device itself.
dev_t wholeDisk(dev_t d) {
  struct stat st;
  if (stat((sysDir(d) + "/partition").c_str(), &st) != 0) return d;
  std::ifstream in(sysDir(d) + "/../dev");
  unsigned maj = 0, min = 0;
  char colon = 0;
  if (in >> maj >> colon >> min && colon == ':') return makedev(maj, min);
  return d;
}

// The image file behind a loop device, as (device, inode).
bool loopBacking(dev_t d, dev_t* fileDev, ino_t* fileIno) {
  std::ifstream in(sysDir(d) + "/loop/backing_file");
  std::string path;
  if (!std::getline(in, path) || path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *fileDev = st.st_dev;
  *fileIno = st.st_ino;
  return true;
}

}  // namespace

bool blockdev_sameDisk(dev_t a, dev_t b) {
  if (a == b) return true;
  dev_t wa = wholeDisk(a), wb = wholeDisk(b);
  if (wa == wb) return true;
  dev_t fa, fb;
  ino_t ia, ib;
  return loopBacking(wa, &fa, &ia) && loopBacking(wb, &fb, &ib) && fa == fb && ia == ib;
}

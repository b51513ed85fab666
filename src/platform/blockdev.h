// Whether two block devices are parts of one disk: the same device, a
// partition and its disk, or loop devices over the same image file.
#pragma once
#include <sys/types.h>

bool blockdev_sameDisk(dev_t a, dev_t b);

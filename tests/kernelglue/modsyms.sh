#!/usr/bin/env bash
# Every kernel module must bind to the host only through its C interfaces:
# an undefined C++ symbol is a piece of the module's own code left out of it,
# which kernelhost would refuse at load time.
set -uo pipefail
rc=0
for m in "$@"; do
  missing=$(nm -uC "$m" | grep '(' | grep -v '@')
  if [ -n "$missing" ]; then
    echo "$m leaves undefined:"
    echo "$missing"
    rc=1
  fi
done
exit $rc

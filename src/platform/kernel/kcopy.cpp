// Copies between the host and the calling process's memory.
#include <signal.h>
#include <sys/uio.h>

#include <cstring>

#include "platform/kernel/khost.h"

namespace {

// True once the current call's caller went away (its connection ended, or
// the host stops): the process may have reused the memory the call named.
bool caller_gone() {
  const kthread_t* t = kt_current();
  return t->interrupted.load() && t->cursig.load() == SIGKILL;
}

// Moves len bytes; remote is in the caller's space. 0 or EFAULT. A caller
// that has ended, or has hung up on the call, is never copied to or from:
// its pid may name another process by now, its memory be another's.
int remote_copy(const proc* caller, void* local, void* remote, size_t len, bool to_remote) {
  if (caller_gone() || !kt_proc_alive(caller)) return EFAULT;
  const pid_t pid = caller->p_pid;
  char* l = static_cast<char*>(local);
  char* r = static_cast<char*>(remote);
  while (len > 0) {
    iovec liov{l, len};
    iovec riov{r, len};
    ssize_t n = to_remote ? process_vm_writev(pid, &liov, 1, &riov, 1, 0)
                          : process_vm_readv(pid, &liov, 1, &riov, 1, 0);
    if (n <= 0) return EFAULT;
    l += n;
    r += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

const proc* caller() { return kt_current()->caller.get(); }

}  // namespace

extern "C" {

int copyin(const void* uaddr, void* kaddr, size_t len) {
  if (len == 0) return 0;
  return remote_copy(caller(), kaddr, const_cast<void*>(uaddr), len, false);
}

int copyout(const void* kaddr, void* uaddr, size_t len) {
  if (len == 0) return 0;
  return remote_copy(caller(), const_cast<void*>(kaddr), uaddr, len, true);
}

int ddi_copyin(const void* buf, void* driverbuf, size_t cn, int flags) {
  if (flags & static_cast<int>(FKIOCTL)) {
    std::memmove(driverbuf, buf, cn);
    return 0;
  }
  return copyin(buf, driverbuf, cn) == 0 ? 0 : -1;
}

int ddi_copyout(const void* driverbuf, void* buf, size_t cn, int flags) {
  if (flags & static_cast<int>(FKIOCTL)) {
    std::memmove(buf, driverbuf, cn);
    return 0;
  }
  return copyout(driverbuf, buf, cn) == 0 ? 0 : -1;
}

int uiomove(void* kaddr, size_t n, enum uio_rw rw, uio_t* uio) {
  char* k = static_cast<char*>(kaddr);
  while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
    iovec_t* iov = uio->uio_iov;
    size_t cnt = iov->iov_len < n ? iov->iov_len : n;
    if (cnt == 0) {
      ++uio->uio_iov;
      --uio->uio_iovcnt;
      continue;
    }
    if (uio->uio_segflg == UIO_SYSSPACE) {
      if (rw == UIO_READ) std::memmove(iov->iov_base, k, cnt);
      else std::memmove(k, iov->iov_base, cnt);
    } else {
      int rc = rw == UIO_READ ? copyout(k, iov->iov_base, cnt) : copyin(iov->iov_base, k, cnt);
      if (rc != 0) return rc;
    }
    iov->iov_base = static_cast<char*>(iov->iov_base) + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= static_cast<ssize_t>(cnt);
    uio->uio_loffset += static_cast<offset_t>(cnt);
    k += cnt;
    n -= cnt;
  }
  return 0;
}

}  // extern "C"

// Internals of the kernel host shared by its files: thread contexts, callers,
// loaded modules and their devices.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/ddi.h"

struct cred {
  uid_t cr_uid;
  uid_t cr_ruid;
  gid_t cr_gid;
  gid_t cr_rgid;
};

// A process that calls into the host: a device connection's peer, or the host.
struct proc : std::enable_shared_from_this<proc> {
  pid_t p_pid = 0;
  cred_t p_cred{};
  int p_pidfd = -1;  // pins the process: getf, and the liveness test of copies
  ~proc();
};

struct KModule;

// The kernel context of a host thread.
struct _kthread {
  std::mutex park_m;
  std::condition_variable park_cv;
  bool woken = false;                  // under park_m
  std::atomic<bool> interrupted{false};  // the current call's caller was interrupted
  std::atomic<int> cursig{0};
  std::shared_ptr<proc> caller;
  KModule* module = nullptr;           // module whose code the thread runs
  std::vector<std::pair<int, file_t*>> held;  // getf without releasef yet
};

// Current thread's context, made on first use.
std::shared_ptr<kthread_t> kt_current_shared();
kthread_t* kt_current();
// Makes t the current thread's context.
void kt_adopt(std::shared_ptr<kthread_t> t);
// The host's own process record.
std::shared_ptr<proc> kt_host_proc();
// A caller record for a peer process pinned by pidfd (taken over: closed with
// the record, also on failure); null when the pidfd is not that of a live
// process.
std::shared_ptr<proc> kt_make_proc(int pidfd, uid_t uid, gid_t gid);
// The process of a pidfd, or -1.
pid_t kt_pidfd_pid(int pidfd);
// A pidfd of the process pid, or -1.
int kt_pidfd_open(pid_t pid);
// True while the process of the record has not ended.
bool kt_proc_alive(const proc* p);
// The process of a call made by thread tid (a thread id, as FUSE names
// callers) with the credentials uid/gid, and the thread's command name as it
// is now (16 bytes at comm). A thread seen before costs one read; null when
// the thread is gone.
std::shared_ptr<proc> kt_thread_caller(pid_t tid, uid_t uid, gid_t gid, char* comm);

// Waits on the thread's park until woken, interrupted (when sig) or the
// deadline (ms of the boot clock, <0: none). Clears woken.
void kt_park(kthread_t* t, bool sig, int64_t deadline_ms);
// Wakes a parked thread (the caller holds the object lock that hands over).
void kt_wake(kthread_t* t);
// Marks the thread's current call interrupted and wakes it.
void kt_interrupt(kthread_t* t, int sig);
void kt_clear_interrupt(kthread_t* t);
// Releases files left held by the current call.
void kt_release_held(kthread_t* t);

int64_t kclock_boot_ms();

// RAII: the thread runs code of a module (counted for unloading).
class KModuleCall {
 public:
  explicit KModuleCall(KModule* m);
  ~KModuleCall();
  KModuleCall(const KModuleCall&) = delete;
  KModuleCall& operator=(const KModuleCall&) = delete;

 private:
  KModule* mod_;
  KModule* saved_;
};

struct KMinorNode;

struct dev_info {
  KModule* mod = nullptr;
  int instance = 0;
  void* priv = nullptr;
  std::vector<std::unique_ptr<KMinorNode>> minors;
};

struct KModule {
  std::string name;  // file name without ".so"
  std::string path;
  void* handle = nullptr;
  int (*init)() = nullptr;
  int (*fini)() = nullptr;
  int (*info)(struct modinfo*) = nullptr;
  struct modlinkage* linkage = nullptr;
  struct dev_ops* ops = nullptr;
  major_t major = 0;
  dev_info dip;

  std::mutex m;
  std::condition_variable cv;
  bool installed = false;  // mod_install done, mod_remove not yet
  bool attached = false;
  bool removing = false;
  int opens = 0;           // open device connections
  int active = 0;          // threads running module code
};

// Console log file.
std::string kconsole_path();
void kconsole_line(const std::string& line);  // log file and standard error

// The symbol table in nm -x format. Each host writes its own table,
// "ksyms.<pid>" beside the prefix's /dev/ksyms, and holds a lock on it while
// it runs; /dev/ksyms is a link to the table of a running host, made by the
// first host that finds it missing or naming a table nobody holds.
std::string ksyms_path();       // the link
std::string ksyms_own_path();   // this host's table
// True when this host's table was written (the link is best effort).
bool ksyms_publish();
// Removes the table and the link, each only while it is still this host's.
void ksyms_withdraw();

// Loads and attaches a module; empty string or the reason it failed.
std::string kmod_load(const std::string& path, KModule** out);
// _fini, then unload when it agreed; 0 or the refusal.
int kmod_unload(KModule* m);

// Device serving (kserver.cpp).
struct KMinorNode {
  dev_info* dip = nullptr;
  std::string name;
  minor_t minor = 0;
  std::string path;
  int dirfd = -1;         // the socket's directory, opened without following links
  dev_t sock_dev = 0;     // the socket the host bound, removed only while still it
  ino_t sock_ino = 0;
  int listenfd = -1;
  std::atomic<bool> stopping{false};
  void* acceptor = nullptr;  // std::thread*
};
// Binds the node's socket; false on failure.
bool kserver_bind(KMinorNode* n);
void kserver_start(KMinorNode* n);
// Stops accepting, removes the socket.
void kserver_stop(KMinorNode* n);
// Connections still running (waited for at exit).
int kserver_connections();

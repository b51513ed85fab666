// Kernel interfaces for driver modules loaded by kernelhost: module linkage,
// device entry points, soft state, minor nodes, user copies, open files,
// console messages, kernel memory, locks, threads, time, credentials, signals
// and the kernel symbol table. Modules are shared objects that leave these
// names undefined; kernelhost exports them.
//
// Error numbers are the host's <errno.h> values (1..34 are the same as the
// classic Unix ones drivers use: EINVAL, ENXIO, EFAULT, EINTR, EBUSY ...).
#pragma once
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#define DDI_API __attribute__((visibility("default")))

typedef int64_t offset_t;
typedef uint32_t minor_t;
typedef uint32_t major_t;
typedef int pri_t;

struct cred;
struct proc;
struct _kthread;
struct dev_info;
struct buf;
struct aio_req;
struct pollhead;
struct streamtab;
struct bus_ops;
struct vnodeops;
struct vfsops;
typedef struct cred cred_t;
typedef struct proc proc_t;
typedef struct _kthread kthread_t;
typedef struct dev_info dev_info_t;

extern "C" {

// ---- Results, flags and commands --------------------------------------------
#define DDI_SUCCESS 0
#define DDI_FAILURE (-1)
#define DDI_PROBE_DONTCARE 0
#define DDI_PROBE_SUCCESS 2
#define DDI_PSEUDO "ddi_pseudo"

typedef enum { DDI_ATTACH = 0, DDI_RESUME = 1 } ddi_attach_cmd_t;
typedef enum { DDI_DETACH = 0, DDI_SUSPEND = 1 } ddi_detach_cmd_t;
typedef enum { DDI_RESET_FORCE = 0 } ddi_reset_cmd_t;
typedef enum { DDI_INFO_DEVT2DEVINFO = 0, DDI_INFO_DEVT2INSTANCE = 1 } ddi_info_cmd_t;
typedef enum { PROP_LEN = 0, PROP_LEN_AND_VAL_BUF = 1, PROP_LEN_AND_VAL_ALLOC = 2 } ddi_prop_op_t;

#define OTYP_BLK 0
#define OTYP_CHR 2
#define OTYP_LYR 4

#define FREAD 0x01
#define FWRITE 0x02
#define FKIOCTL 0x80000000 // ioctl argument is a kernel address
#define FMODELS 0x00f00000 // data model of the caller, in an ioctl's mode
#define DATAMODEL_ILP32 0x00100000
#define DATAMODEL_LP64 0x00200000
#define DATAMODEL_NATIVE DATAMODEL_LP64

#define D_NEW 0x00
#define D_MP 0x20

#define MODREV_1 1
#define DEVO_REV 3
#define CB_REV 1

// ---- Device numbers ---------------------------------------------------------
inline dev_t makedevice(major_t maj, minor_t min) { return (static_cast<dev_t>(maj) << 32) | min; }
inline major_t getmajor(dev_t d) { return static_cast<major_t>(d >> 32); }
inline minor_t getminor(dev_t d) { return static_cast<minor_t>(d & 0xffffffffu); }

// ---- Transfers of read and write --------------------------------------------
typedef struct iovec iovec_t;
typedef enum { UIO_USERSPACE = 0, UIO_SYSSPACE = 1 } uio_seg_t;
enum uio_rw { UIO_READ = 0, UIO_WRITE = 1 };

typedef struct uio {
  iovec_t* uio_iov;     // segments: addresses in the caller's space (UIO_USERSPACE)
  int uio_iovcnt;
  offset_t uio_loffset;
  uio_seg_t uio_segflg;
  uint16_t uio_fmode;   // FREAD / FWRITE of the open
  ssize_t uio_resid;    // bytes still to move
} uio_t;

// Moves n bytes between kernel memory and the transfer (UIO_READ: to the
// caller), advancing it; 0 or EFAULT.
[[nodiscard]] DDI_API int uiomove(void* kaddr, size_t n, enum uio_rw rw, uio_t* uio);

// ---- Linkage and entry points -----------------------------------------------
struct cb_ops {
  int (*cb_open)(dev_t* devp, int flag, int otyp, cred_t* credp);
  int (*cb_close)(dev_t dev, int flag, int otyp, cred_t* credp);
  int (*cb_strategy)(struct buf* bp);
  int (*cb_print)(dev_t dev, char* str);
  int (*cb_dump)(dev_t dev, caddr_t addr, daddr_t blkno, int nblk);
  int (*cb_read)(dev_t dev, uio_t* uiop, cred_t* credp);
  int (*cb_write)(dev_t dev, uio_t* uiop, cred_t* credp);
  int (*cb_ioctl)(dev_t dev, int cmd, intptr_t arg, int mode, cred_t* credp, int* rvalp);
  int (*cb_devmap)(dev_t dev, void* dhp, offset_t off, size_t len, size_t* maplen, unsigned model);
  int (*cb_mmap)(dev_t dev, off_t off, int prot);
  int (*cb_segmap)(dev_t dev, off_t off, void* asp, caddr_t* addrp, off_t len, unsigned prot,
                   unsigned maxprot, unsigned flags, cred_t* credp);
  int (*cb_chpoll)(dev_t dev, short events, int anyyet, short* reventsp, struct pollhead** phpp);
  int (*cb_prop_op)(dev_t dev, dev_info_t* dip, ddi_prop_op_t prop_op, int mod_flags,
                    char* name, caddr_t valuep, int* lengthp);
  struct streamtab* cb_str;
  int cb_flag;
  int cb_rev;
  int (*cb_aread)(dev_t dev, struct aio_req* aio, cred_t* credp);
  int (*cb_awrite)(dev_t dev, struct aio_req* aio, cred_t* credp);
};

struct dev_ops {
  int devo_rev;
  int devo_refcnt;
  int (*devo_getinfo)(dev_info_t* dip, ddi_info_cmd_t infocmd, void* arg, void** result);
  int (*devo_identify)(dev_info_t* dip);
  int (*devo_probe)(dev_info_t* dip);
  int (*devo_attach)(dev_info_t* dip, ddi_attach_cmd_t cmd);
  int (*devo_detach)(dev_info_t* dip, ddi_detach_cmd_t cmd);
  int (*devo_reset)(dev_info_t* dip, ddi_reset_cmd_t cmd);
  struct cb_ops* devo_cb_ops;
  struct bus_ops* devo_bus_ops;
  int (*devo_power)(dev_info_t* dip, int component, int level);
};

struct mod_ops {
  int mo_kind; // 1: driver
};
DDI_API extern struct mod_ops mod_driverops;

struct modldrv {
  struct mod_ops* drv_modops;
  const char* drv_linkinfo;
  struct dev_ops* drv_dev_ops;
};

struct modlinkage {
  int ml_rev;
  void* ml_linkage[4]; // modldrv pointers, null-terminated
};

struct modinfo {
  int mi_id;
  char mi_name[64];       // module name (the shared object's name without ".so")
  char mi_linkinfo[128];  // linkage text of the first linkage
};

// Module entry points, defined by every module (looked up with dlsym). The
// ELF names _init and _fini belong to the C runtime's start files here, so
// the entry points are linked under other names.
#define _init ddi_module_init
#define _fini ddi_module_fini
#define _info ddi_module_info
DDI_API int _init(void);
DDI_API int _fini(void);
DDI_API int _info(struct modinfo* modinfop);

// Installs the module's drivers; 0 or an error number.
DDI_API int mod_install(struct modlinkage* ml);
// Removes them: EBUSY while any opener holds one of the module's devices or a
// detach fails; 0 once the devices are gone.
DDI_API int mod_remove(struct modlinkage* ml);
// Fills modinfop; nonzero on success.
DDI_API int mod_info(struct modlinkage* ml, struct modinfo* modinfop);

// Placeholders for unused entry points; fit any slot.
}  // extern "C"
template <class... A>
inline int nodev(A...) { return ENXIO; }
template <class... A>
inline int nulldev(A...) { return 0; }
extern "C" {
inline int nochpoll(dev_t, short, int, short*, struct pollhead**) { return ENXIO; }
DDI_API int ddi_prop_op(dev_t dev, dev_info_t* dip, ddi_prop_op_t prop_op, int mod_flags,
                        char* name, caddr_t valuep, int* lengthp);

// ---- Device instances and minor nodes ---------------------------------------
DDI_API int ddi_get_instance(dev_info_t* dip);
DDI_API void* ddi_get_driver_private(dev_info_t* dip);
DDI_API void ddi_set_driver_private(dev_info_t* dip, void* data);
DDI_API void ddi_report_dev(dev_info_t* dip);
DDI_API const char* ddi_driver_name(dev_info_t* dip);

// A minor node of the module's device is served at
// "/devices/pseudo/<module>@<instance>:<name>" (under the path prefix).
// spec_type S_IFCHR; DDI_SUCCESS or DDI_FAILURE.
DDI_API int ddi_create_minor_node(dev_info_t* dip, const char* name, int spec_type,
                                  minor_t minor_num, const char* node_type, int flag);
// name null: every minor node of the instance.
DDI_API void ddi_remove_minor_node(dev_info_t* dip, const char* name);

// ---- Soft state -------------------------------------------------------------
DDI_API int ddi_soft_state_init(void** state_p, size_t size, size_t n_items);
DDI_API int ddi_soft_state_zalloc(void* state, int item);
DDI_API void* ddi_get_soft_state(void* state, int item);
DDI_API void ddi_soft_state_free(void* state, int item);
DDI_API void ddi_soft_state_fini(void** state_p);

// ---- Copies to and from the caller ------------------------------------------
// The caller is the process that opened the device of the current call (any
// thread of it; calls from other processes on its connection are refused);
// without one, the host itself. 0 or EFAULT (also for a partial copy, and
// once the caller has ended).
[[nodiscard]] DDI_API int copyin(const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] DDI_API int copyout(const void* kaddr, void* uaddr, size_t len);
// As copyin/copyout; with FKIOCTL in flags both addresses are kernel ones.
// 0 or -1 as on Solaris.
[[nodiscard]] DDI_API int ddi_copyin(const void* buf, void* driverbuf, size_t cn, int flags);
[[nodiscard]] DDI_API int ddi_copyout(const void* driverbuf, void* buf, size_t cn, int flags);

// ---- Credentials, processes, threads ----------------------------------------
DDI_API cred_t* ddi_get_cred(void);  // the current caller's credentials
#define CRED() ddi_get_cred()
DDI_API uid_t crgetuid(const cred_t* cr);
DDI_API uid_t crgetruid(const cred_t* cr);
DDI_API gid_t crgetgid(const cred_t* cr);
// A copy of the credentials that outlives the call (null for null); freed
// with crfree.
DDI_API cred_t* crdup(const cred_t* cr);
DDI_API void crfree(cred_t* cr);
DDI_API pid_t ddi_get_pid(void);     // the current caller's process id
DDI_API int random_get_pseudo_bytes(uint8_t* ptr, size_t len);  // 0, or an error number

DDI_API proc_t* ddi_curproc(void);   // the caller's process record (never null)
DDI_API kthread_t* ddi_curthread(void);
#define curproc ddi_curproc()
#define curthread ddi_curthread()
DDI_API pid_t proc_pid(const proc_t* p);
// 1 when process pid runs the executable at the system path exe (moved under
// the path prefix; both sides resolved), else 0.
DDI_API int ddi_proc_runs(pid_t pid, const char* exe);

// A kernel thread of process pp (null: the caller's), running proc(arg) at
// once. stk, stksize, len, state and pri are accepted and ignored. Null when
// no thread can be started (the host ran out of threads).
#define TS_RUN 2
#define minclsyspri 60
DDI_API kthread_t* thread_create(caddr_t stk, size_t stksize, void (*proc)(void*), void* arg,
                                 size_t len, proc_t* pp, int state, pri_t pri);
[[noreturn]] DDI_API void thread_exit(void);

// Pending-signal test of the current call: nonzero when its caller was
// interrupted by a signal or went away. why is JUSTLOOKING or FORREAL.
#define JUSTLOOKING 0
#define FORREAL 1
DDI_API int issig(int why);
// The signal number of that interruption (SIGINT for a caller's signal,
// SIGKILL for a caller gone), 0 when none.
DDI_API int kthread_cursig(void);

// ---- Open files -------------------------------------------------------------
typedef enum { VNON = 0, VREG, VDIR, VBLK, VCHR, VLNK, VFIFO, VDOOR, VPROC, VSOCK, VPORT, VBAD } vtype_t;

// File-system types of vfs_fstype.
#define VFSTYPE_OTHER 1
#define VFSTYPE_DEV 2   // the file system holding the device names
#define VFSTYPE_NFS 7

typedef struct vfs_fsid {
  int32_t val[2];         // val[1]: the file-system type number
} vfs_fsid_t;

typedef struct vfs {
  struct vfsops* vfs_op;  // set only for the host's own file systems (vfs.h)
  vfs_fsid_t vfs_fsid;
  int vfs_fstype;
  dev_t vfs_dev;          // st_dev of the files on it
  uint32_t vfs_bsize;
  char vfs_fsname[16];    // the host's type name: "ext4", "xfs", "nfs", ...
  void* vfs_data;
} vfs_t;

typedef struct kmutex {
  uint64_t _opaque[6];
} kmutex_t;

typedef struct vnode {
  kmutex_t v_lock;
  uint32_t v_count;       // holds (VN_HOLD / VN_RELE)
  vtype_t v_type;
  vfs_t* v_vfsp;
  struct vnodeops* v_op;
  void* v_data;           // file system's private data
  uint64_t v_nodeid;      // inode number (st_ino)
  int v_hostfd;           // host descriptor of the file while the vnode exists
  int v_wfd = -1;         // host descriptor open for writing, made when first needed
  int v_dfd = -1;         // the same with O_DIRECT, for allocation's zeros
} vnode_t;

DDI_API void vn_hold(vnode_t* vp);
DDI_API void vn_rele(vnode_t* vp);
#define VN_HOLD(vp) vn_hold(vp)
#define VN_RELE(vp) vn_rele(vp)
// The vnode of an open file of the host on vfsp with that inode number, held;
// null when no file with that number is open there.
DDI_API vnode_t* vn_find(vfs_t* vfsp, uint64_t nodeid);

typedef struct file {
  kmutex_t f_tlock;
  int f_flag;             // FREAD / FWRITE
  int f_count;            // references (getf, the module's own holds)
  vnode_t* f_vnode;
  offset_t f_offset;
  cred_t* f_cred;
  int f_hostfd;           // host descriptor of the very open file the caller holds
} file_t;

// The open file of descriptor fd in the caller's process (null when it has
// none); each getf is paired with releasef(fd) in the same call. A module
// keeps a file past the call with fhold (or f_count++ under f_tlock) and
// drops it with closef.
DDI_API file_t* getf(int fd);
DDI_API void releasef(int fd);
DDI_API void fhold(file_t* fp);
DDI_API int closef(file_t* fp);

// ---- Console ----------------------------------------------------------------
#define CE_CONT 0
#define CE_NOTE 1
#define CE_WARN 2
#define CE_PANIC 3
#define CE_IGNORE 4
// One line to the console log ("/var/adm/messages" under the path prefix) and
// to standard error. A leading '!' writes to the log only, '^' to standard
// error only. CE_PANIC writes, then ends the host.
DDI_API void cmn_err(int ce, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
DDI_API void vcmn_err(int ce, const char* fmt, va_list ap);
[[noreturn]] DDI_API void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Kernel memory ----------------------------------------------------------
#define KM_SLEEP 0x0000   // waits until the memory is there; never null
#define KM_NOSLEEP 0x0001 // null when none is free now
DDI_API void* kmem_alloc(size_t size, int kmflag);
DDI_API void* kmem_zalloc(size_t size, int kmflag);
DDI_API void kmem_free(void* buf, size_t size);

// ---- Mutexes, condition variables, semaphores -------------------------------
// A zero-filled lock is usable; *_init may be called on it again.
typedef enum { MUTEX_ADAPTIVE = 0, MUTEX_SPIN = 1, MUTEX_DRIVER = 4, MUTEX_DEFAULT = 6 } kmutex_type_t;
DDI_API void mutex_init(kmutex_t* mp, const char* name, kmutex_type_t type, void* arg);
DDI_API void mutex_destroy(kmutex_t* mp);
DDI_API void mutex_enter(kmutex_t* mp);
DDI_API int mutex_tryenter(kmutex_t* mp);  // nonzero when taken
DDI_API void mutex_exit(kmutex_t* mp);
DDI_API int mutex_owned(const kmutex_t* mp);

typedef struct kcondvar {
  uint64_t _opaque[2];
} kcondvar_t;
typedef enum { CV_DEFAULT = 0, CV_DRIVER = 1 } kcv_type_t;
DDI_API void cv_init(kcondvar_t* cvp, const char* name, kcv_type_t type, void* arg);
DDI_API void cv_destroy(kcondvar_t* cvp);
DDI_API void cv_wait(kcondvar_t* cvp, kmutex_t* mp);
// 0 when the wait ended because the caller was interrupted, else positive.
DDI_API int cv_wait_sig(kcondvar_t* cvp, kmutex_t* mp);
// timeout: an absolute ddi_get_lbolt() value; -1 when it passed, else positive.
DDI_API clock_t cv_timedwait(kcondvar_t* cvp, kmutex_t* mp, clock_t timeout);
// As cv_timedwait; 0 when interrupted.
DDI_API clock_t cv_timedwait_sig(kcondvar_t* cvp, kmutex_t* mp, clock_t timeout);
DDI_API void cv_signal(kcondvar_t* cvp);
DDI_API void cv_broadcast(kcondvar_t* cvp);

// Counting semaphores.
typedef struct ksema {
  uint64_t _opaque[3];
} ksema_t;
typedef enum { SEMA_DEFAULT = 0, SEMA_DRIVER = 1 } ksema_type_t;
DDI_API void sema_init(ksema_t* sp, unsigned int count, const char* name, ksema_type_t type,
                       void* arg);
DDI_API void sema_destroy(ksema_t* sp);
DDI_API void sema_p(ksema_t* sp);
// 0 when taken; 1 when the caller was interrupted first (not taken).
DDI_API int sema_p_sig(ksema_t* sp);
DDI_API int sema_tryp(ksema_t* sp);  // 1 when taken, 0 when the count was 0
DDI_API void sema_v(ksema_t* sp);
DDI_API int sema_held(ksema_t* sp);  // 1 when the count is 0

// ---- Time -------------------------------------------------------------------
// The tick rate: one tick is a millisecond.
#define KERNEL_HZ 1000
DDI_API clock_t ddi_get_lbolt(void);    // ticks since boot (CLOCK_BOOTTIME)
DDI_API int64_t ddi_get_lbolt64(void);
DDI_API clock_t drv_usectohz(clock_t usec);
DDI_API clock_t drv_hztousec(clock_t ticks);
DDI_API void delay(clock_t ticks);      // sleeps, not interruptible
DDI_API void drv_usecwait(clock_t usec);
// Milliseconds since boot (CLOCK_BOOTTIME), in 32 bits (wraps after about
// 49.7 days).
DDI_API uint32_t kclock_ms(void);

// ---- Kernel symbol table ----------------------------------------------------
// Address of a routine or object of the host's symbol table; 0 when absent.
DDI_API uintptr_t kobj_getsymvalue(const char* name, int kernelonly);
// Enters a host routine or object in the symbol table (before modules load).
#define KSYM_FUNC 0
#define KSYM_OBJECT 1
DDI_API void ksym_register(const char* name, const void* addr, size_t size, int type);

}  // extern "C"

// Static registration of a host routine or object, at file scope:
//   KSYM_EXPORT_FUNC(bmap_read);   KSYM_EXPORT_OBJECT(ufs_vfsops);
#define KSYM_EXPORT_FUNC(fn)                                                    \
  [[maybe_unused]] static const int ksym_reg_##fn = (ksym_register(#fn, reinterpret_cast<const void*>(&fn), 0, \
                                                  KSYM_FUNC), 0)
#define KSYM_EXPORT_OBJECT(obj)                                                 \
  [[maybe_unused]] static const int ksym_reg_##obj = (ksym_register(#obj, static_cast<const void*>(&obj), \
                                                   sizeof(obj), KSYM_OBJECT), 0)

// The controller stack of the benchmarks that talk to a real brimvexd: the
// block-map module in the kernel host and brimvexd with libufsmeta under a
// rig's root, and a UDP client that waits for the reply to its own request.
// The rig (tests/fixtures) and the daemon harness (tests/e2e) are the tests'.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support.h"
#include "fixtures/kernelhost.h"
#include "lan/bodies.h"
#include "lan/records.h"
#include "runtime/text.h"

namespace controller {

using Clock = std::chrono::steady_clock;

// Set by the benchmark's signal handler; ends every wait early.
inline volatile std::sig_atomic_t g_stop = 0;

inline std::vector<FSUNI> uni(const std::string& s) {
  std::vector<FSUNI> u(LAN_FSUNI_FIELD_UNITS, 0);
  mb2fsuni(u.data(), s.c_str(), LAN_FSUNI_FIELD_BYTES);
  return u;
}

inline std::string uniText(const uint8_t* p, size_t bytes) {
  std::vector<FSUNI> u(bytes / 2 + 1, 0);
  std::memcpy(u.data(), p, bytes / 2 * 2);
  std::vector<char> out(2 * bytes + 16);
  fsuni2mb(out.data(), u.data(), out.size());
  return out.data();
}

// A connected UDP socket to 127.0.0.1:port; one exchange at a time.
class Client {
 public:
  explicit Client(uint16_t port = 5501) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
    reply_.resize(65536);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Message IDs unique in this process, whichever client sends them.
  static MsgCookie nextId() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t start =
        static_cast<uint64_t>(std::time(nullptr)) * 1000 + static_cast<uint64_t>(getpid());
    MsgCookie id{};
    uint64_t n = ++counter;
    std::memcpy(id.bytes, &n, 8);
    std::memcpy(id.bytes + 8, &start, 8);
    return id;
  }
  // Sends msg and waits for the reply carrying its message ID; the reply's
  // length, 0 after timeoutMs.
  size_t exchange(const void* msg, size_t len, int timeoutMs) {
    if (send(fd_, msg, len, 0) != static_cast<ssize_t>(len)) return 0;
    const auto* id = static_cast<const uint8_t*>(msg) + offsetof(LanHeader, messageID);
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0 || g_stop) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, std::min(left, 200)) != 1) continue;
      ssize_t n = recv(fd_, reply_.data(), reply_.size(), 0);
      if (n >= static_cast<ssize_t>(sizeof(LanHeader)) &&
          std::memcmp(reply_.data() + offsetof(LanHeader, messageID), id, sizeof(MsgCookie)) == 0)
        return static_cast<size_t>(n);
    }
  }
  const uint8_t* reply() const { return reply_.data(); }

 private:
  int fd_ = -1;
  std::vector<uint8_t> reply_;
};

// Empty when the programs and modules of the stack are built, else the first
// one missing. The helpers look for them in BRIMVEX_BUILD, set here to the
// build of the running program.
inline std::string missingProgram() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  setenv("BRIMVEX_BUILD", exe.parent_path().parent_path().c_str(), 1);
  for (const std::string& p : {e2e::binPath("kernelhost"), e2e::binPath("brimvexd"), e2e::binPath("ksyms_nm"),
                               e2e::libPath("libufsmeta.so"), e2e::libPath("brimvexufsmod.so")}) {
    if (access(p.c_str(), R_OK) != 0) return p;
  }
  return "";
}

// The kernel host with the block-map module and brimvexd with the UFS back
// end, both under root; stopped at the end.
class Stack {
 public:
  // Empty once the daemon answers, else what went wrong.
  std::string start(const std::string& root, const std::vector<std::string>& daemonOptions = {}) {
    kh_ = std::make_unique<rig::KernelHost>(root, std::vector<std::string>{e2e::libPath("brimvexufsmod.so")});
    if (!kh_->ok()) return kh_->error();
    std::error_code ec;
    std::filesystem::create_directories(root + "/opt/Brimvex/lib", ec);
    std::filesystem::create_directories(root + "/opt/Brimvex/bin", ec);
    if (!std::filesystem::copy_file(e2e::libPath("libufsmeta.so"), root + "/opt/Brimvex/lib/libufsmeta.so",
                                    std::filesystem::copy_options::overwrite_existing, ec) ||
        !std::filesystem::copy_file(e2e::binPath("ksyms_nm"), root + "/opt/Brimvex/bin/ksyms_nm",
                                    std::filesystem::copy_options::overwrite_existing, ec))
      return "installing the back end: " + ec.message();
    mdc_ = std::make_unique<e2e::Brimvexd>(root);
    if (!mdc_->start(daemonOptions, {}, 10000))
      return "brimvexd did not come up:\n" + e2e::readFile(mdc_->errPath());
    return "";
  }
  ~Stack() {
    mdc_.reset();
    kh_.reset();
  }

 private:
  std::unique_ptr<rig::KernelHost> kh_;
  std::unique_ptr<e2e::Brimvexd> mdc_;
};

// GetVolume of the share (the volume must be described before its files are
// named); empty on success, else why it failed.
inline std::string describe(Client& client, const std::string& share) {
  LanGetVolumeMsg m;
  MsgCookie id = Client::nextId();
  VolCookie none{};
  SPSUP_BuildGetVolumeMsg(&m, &id, &none, uni(share).data());
  size_t n = client.exchange(&m, sizeof m, 5000);
  if (n < sizeof(LanGetVolumeReply)) return "GetVolume: no reply";
  const auto* r = reinterpret_cast<const LanGetVolumeReply*>(client.reply());
  if (r->result != 0 || r->volInfo.vendorStatus != 0)
    return "GetVolume result " + std::to_string(r->result) + ": " +
           uniText(client.reply() + sizeof(LanGetVolumeReply), n - sizeof(LanGetVolumeReply));
  return "";
}

// The reason a GetInitialMap or GetExtendedMap reply of n bytes failed, empty
// when it is a map (result 0 or 1). mapOffset: where its FSMapInfo starts.
inline std::string mapError(const uint8_t* reply, size_t n, size_t minimum, size_t mapOffset) {
  if (n == 0) return "no reply";
  FSLONG result = 0;
  if (n >= 52) std::memcpy(&result, reply + 48, 4);
  if (n < minimum)
    return "short reply (" + std::to_string(n) + " bytes, result " + std::to_string(result) + ")";
  FSMapInfo info;
  std::memcpy(&info, reply + mapOffset, sizeof info);
  if ((result != FS_E_OK && result != FS_E_PARTIAL) || info.vendorStatus != 0)
    return "result " + std::to_string(result) + " vendorStatus " + std::to_string(static_cast<int>(info.vendorStatus)) +
           ": " + uniText(reply + mapOffset + FSMAPINFO_HEADER_SIZE, n - mapOffset - FSMAPINFO_HEADER_SIZE);
  return "";
}

}  // namespace controller

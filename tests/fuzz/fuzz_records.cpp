// Fuzz target of the record and body translators, checks, reply lengths and
// dumps. The first byte chooses what the rest is read as; the rest is handed
// over in a buffer of exactly its size, so any read past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>

#include "lan/bodies.h"
#include "lan/header.h"
#include "lan/records.h"
#include "runtime/log.h"

namespace {

// Runs one record or message through its translator and then, where the code calls them, its
// check, dump and reply-length function. The entry point takes the first input byte modulo kKinds
// as the kind, copies the rest to the heap and handles the two bare records itself; body() takes
// the messages, which start with a LAN header. gen_records_corpus writes these values as plain
// numbers, from 0 for kVolInfo to 13 for kMessage, so a kind inserted in the middle would change
// what the existing seeds are read as.
enum Kind {
  kVolInfo, kMapInfo, kGetVolume, kGetInitialMap, kGetExtendedMap, kSetSize, kClose,
  kSendStringCmd, kGetVolumeReply, kGetInitialMapReply, kGetExtendedMapReply, kSetSizeReply,
  kCloseReply, kMessage, kKinds
};

template <typename T>
T* as(uint8_t* p) {
  return reinterpret_cast<T*>(p);
}

void body(int kind, uint8_t* b, size_t n) {
  FSULONG room = static_cast<FSULONG>(n);
  // The header is translated once here for each message kind, ahead of the body translator that
  // works on the same bytes.
  LANSUP_TransLanHeader(as<LanHeader>(b), n);
  switch (kind) {
    case kGetVolume:
      SPSUP_TransLanGetVolume(as<LanGetVolumeMsg>(b), n);
      SPSUP_DumpGetVolumeMsg(as<LanGetVolumeMsg>(b), n);
      break;
    case kGetInitialMap:
      SPSUP_TransLanGetInitialMap(as<LanGetInitialMapMsg>(b), n);
      SPSUP_DumpGetInitialMapMsg(as<LanGetInitialMapMsg>(b), n);
      break;
    case kGetExtendedMap:
      SPSUP_TransLanGetExtendedMap(as<LanGetExtendedMapMsg>(b), n);
      SPSUP_DumpGetExtendedMapMsg(as<LanGetExtendedMapMsg>(b), n);
      break;
    case kSetSize:
      SPSUP_TransLanSetSize(as<LanSetSizeMsg>(b), n);
      SPSUP_DumpSetSizeMsg(as<LanSetSizeMsg>(b), n);
      break;
    case kClose:
      SPSUP_TransLanClose(as<LanCloseMsg>(b), n);
      SPSUP_DumpCloseMsg(as<LanCloseMsg>(b), n);
      break;
    case kSendStringCmd:
      SPSUP_TransLanSendStringCmd(as<LanSendStringCmdMsg>(b), n);
      break;
    case kGetVolumeReply:
      SPSUP_TransLanGetVolumeResp(as<LanGetVolumeReply>(b), n);
      SPSUP_DumpGetVolumeReply(as<LanGetVolumeReply>(b), n);
      SPSUP_GetVolumeReplyLength(as<LanGetVolumeReply>(b), room);
      break;
    case kGetInitialMapReply:
      SPSUP_TransLanGetInitialMapResp(as<LanGetInitialMapReply>(b), n);
      SPSUP_DumpGetInitialMapReply(as<LanGetInitialMapReply>(b), n);
      SPSUP_GetInitialMapReplyLength(as<LanGetInitialMapReply>(b), room);
      break;
    case kGetExtendedMapReply:
      SPSUP_TransLanGetExtendedMapResp(as<LanGetExtendedMapReply>(b), n);
      SPSUP_DumpGetExtendedMapReply(as<LanGetExtendedMapReply>(b), n);
      SPSUP_GetExtendedMapReplyLength(as<LanGetExtendedMapReply>(b), room);
      break;
    case kSetSizeReply:
      SPSUP_TransLanSetSizeResp(as<LanSetSizeReply>(b), n);
      SPSUP_DumpSetSizeReply(as<LanSetSizeReply>(b), n);
      break;
    case kCloseReply:
      SPSUP_TransLanCloseResp(as<LanCloseReply>(b), n);
      SPSUP_DumpCloseReply(as<LanCloseReply>(b), n);
      break;
    // Only kMessage gets here: kVolInfo and kMapInfo are handled in the entry point's own switch.
    default:
      LANSUP_PrintLanHeader(as<LanHeader>(b), n);
      SPSUP_DumpMessage(b, n);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every dump line is formatted and written.
  static int32_t level = LOG_Debug2;
  static bool ready = (OSL_SetLog(&level, "/dev/null", "fuzz_records"), true);
  (void)ready;
  if (size < 1) return 0;
  // A first byte of 16 gives 16 % 14 = 2, which is kGetVolume, so no byte value is wasted.
  int kind = data[0] % kKinds;
  size_t n = size - 1;
  // A one-byte input gives n = 0; one byte is still allocated, but the functions are told 0. The
  // copy also gives the records an aligned start, which data + 1 need not have.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n > 0 ? n : 1]);
  if (n > 0) std::memcpy(buf.get(), data + 1, n);
  uint8_t* b = buf.get();
  switch (kind) {
    case kVolInfo:
      // The check and the dump run on what translation left in the buffer, and nothing makes the
      // dump depend on the check, so it also meets records that are malformed.
      FSMDCSUP_TransVolInfo(as<VolInfo>(b), n);
      FSMDCSUP_CheckVolInfo(as<VolInfo>(b), n);
      FSMDCSUP_DumpVolInfo(as<VolInfo>(b), n);
      break;
    case kMapInfo:
      FSMDCSUP_TransMapInfo(as<FSMapInfo>(b), n);
      FSMDCSUP_CheckMapInfo(as<FSMapInfo>(b), n);
      FSMDCSUP_DumpFSMapInfo(as<FSMapInfo>(b), n);
      break;
    default:
      body(kind, b, n);
      break;
  }
  return 0;
}

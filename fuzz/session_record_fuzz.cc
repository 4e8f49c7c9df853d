// Stored session records come back from the database, which a damaged or
// hostile file controls: reading must fail cleanly, and whatever reads must
// write back to bytes that read again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/log.h"
#include "signal/logger/logger.h"
#include "signal/state/record/session_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    rw::signal::logger::Install(rw::NoopLogger());
    return true;
  }();
  (void)quiet;

  auto record = rw::signal::record::NewSessionFromBytes(rw::ByteView(data, size));
  if (!record) return 0;
  rw::Bytes stored = record->Serialize();
  auto again = rw::signal::record::NewSessionFromBytes(stored);
  if (!again || !(again->SessionState() == record->SessionState()) ||
      again->PreviousSessionStates() != record->PreviousSessionStates() ||
      again->Serialize() != stored) {
    std::abort();
  }
  // The in-memory operations must hold on whatever loaded.
  again->ArchiveCurrentState();
  again->PromoteState(record->SessionState());
  (void)again->HasSessionState(3, rw::ByteView(data, size < 33 ? size : 33));
  return 0;
}

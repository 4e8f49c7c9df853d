// History-sync blobs as our own devices send them (a zlib stream of one
// HistorySync record), and LID-migration payloads, from bytes.
//
// Input: one flag byte, then the payload.
//   flags & 1   the payload is a LID-migration payload; otherwise a blob
//
// Checks: nothing crashes; a record that decodes keeps what it carries
// (unknown fields too) through serialization, compression and a second
// decoding; the readers of what goes to the stores take any record.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/account/history_sync_nodes.h"
#include "google/protobuf/stubs/logging.h"

namespace {

using namespace rw;
using namespace rw::client;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "history_sync_fuzz: %s\n", what);
    std::abort();
  }
}

Bytes Compress(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  Bytes out(size);
  Check(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(),
                  1) == Z_OK,
        "compress2 failed");
  out.resize(size);
  return out;
}

}  // namespace

// libprotobuf writes an ERROR line for every string field that is not UTF-8
// (proto2 parses it anyway); mutated inputs are full of them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView payload(data + 1, size - 1);
  if (data[0] & 1) {
    Result<LIDMigration> migration = ParseLIDMigration(payload);
    if (migration) {
      for (const store::LIDMapping& pair : migration->pairs) {
        Check(pair.lid.server == kLidServer && pair.pn.server == kPhoneServer,
              "a migration pair outside the LID and phone servers");
      }
    }
    return 0;
  }

  Result<HistorySyncRecord> record = DecodeHistorySyncBlob(payload);
  if (!record) return 0;

  const std::string serialized = record->SerializeAsString();
  Result<HistorySyncRecord> again = DecodeHistorySyncBlob(Compress(serialized));
  Check(again.has_value(), "a record that decoded does not decode again");
  Check(again->SerializeAsString() == serialized, "a second decoding changed the record");

  std::vector<std::string> skipped;
  std::vector<store::LIDMapping> pairs = HistoryLIDPairs(*record, &skipped);
  Check(pairs.size() + skipped.size() ==
            static_cast<std::size_t>(record->phonenumbertolidmappings_size()),
        "a mapping neither kept nor reported");
  InlineContacts contacts = ReadInlineContacts(*record);
  ConversationSecrets secrets = ReadConversationSecrets(
      *record, NewJID("5511999", kPhoneServer), [](const JID&) { return JID{}; });
  (void)contacts;
  (void)secrets;
  return 0;
}

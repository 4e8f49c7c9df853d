// Seeds of history_sync_fuzz: compressed records with something of each kind
// the client reads (pairs, inline contacts, conversations with secrets and
// tokens, push names, global settings) and LID-migration payloads.

#include <zlib.h>

#include <string>

#include "client/proto/history_sync.pb.h"
#include "fuzz/seed_writer.h"

namespace {

using HistorySync = WAWebProtobufsHistorySync::HistorySync;

// The flag byte 0 put in front has its low bit clear, which sends the rest to the target's blob
// decoder rather than to its LID-migration parser.
std::string Blob(const HistorySync& record) {
  const std::string plain = record.SerializeAsString();
  // Worst-case size for this input: compress2 reads it as the room available and overwrites it
  // with the length it really produced.
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 6);
  // Drops the unused tail, so that the seed ends where the zlib stream does.
  out.resize(size);
  return std::string(1, '\0') + out;
}

HistorySync Bootstrap() {
  HistorySync record;
  record.set_synctype(HistorySync::INITIAL_BOOTSTRAP);
  record.set_nctsalt(std::string(32, '\x05'));
  auto* pair = record.add_phonenumbertolidmappings();
  // Written with c.us, while the inline contact below uses s.whatsapp.net, so the readers meet
  // both spellings of a phone address.
  pair->set_pnjid("5550002@c.us");
  pair->set_lidjid("888002@lid");
  auto* contact = record.add_inlinecontacts();
  contact->set_pnjid("5550003@s.whatsapp.net");
  contact->set_lidjid("888003@lid");
  contact->set_fullname("Carol C");
  auto* conversation = record.add_conversations();
  conversation->set_id("888001@lid");
  conversation->set_tctoken("token");
  conversation->set_tctokentimestamp(1700000000);
  auto* web = conversation->add_messages()->mutable_message();
  web->mutable_key()->set_remotejid("888001@lid");
  web->mutable_key()->set_id("H1");
  web->mutable_key()->set_fromme(true);
  web->set_messagesecret(std::string(32, '\x11'));
  record.set_companionmetanonce("nonce");
  record.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1700000001);
  return record;
}

HistorySync PushNames() {
  HistorySync record;
  record.set_synctype(HistorySync::PUSH_NAME);
  auto* name = record.add_pushnames();
  name->set_id("5550004@s.whatsapp.net");
  name->set_pushname("Dave");
  return record;
}

// Not compressed, unlike a blob: flag byte 1 hands the serialized payload straight to
// ParseLIDMigration. The mapping holds bare integers, and the target checks that the pairs parsed
// from them carry the LID and phone servers.
std::string Migration() {
  WAWebProtobufsHistorySync::LIDMigrationMappingSyncPayload payload;
  auto* mapping = payload.add_pntolidmappings();
  mapping->set_pn(5550006);
  mapping->set_assignedlid(888006);
  payload.set_chatdbmigrationtimestamp(1700000005);
  return std::string(1, '\x01') + payload.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  return rw::fuzz::SeedMain(argc, argv, [](rw::fuzz::SeedWriter& out) {
    // The length comes from the string and not from a terminator, so the leading zero byte of a
    // blob is written too.
    out.Write("bootstrap", Blob(Bootstrap()));
    out.Write("push-names", Blob(PushNames()));
    out.Write("lid-migration", Migration());
  });
}

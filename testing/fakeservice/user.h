#ifndef RW_TESTING_FAKESERVICE_USER_H_
#define RW_TESTING_FAKESERVICE_USER_H_

// Simulated users of the chat service: devices of other accounts (or of the
// bot's own account) that hold their own Signal state, so that a test can
// talk to the client end to end.
//
//   fakeservice::UserDevice alice(alice_lid_device, alice_pn_device);
//   auto bundle = fakeservice::BundleOf(ctx, *bot_device);   // the bot's keys
//   alice.StartSession(bot_lid_device, *bundle);             // X3DH as initiator
//   auto stanza = alice.DirectMessage(bot_pn_device, "ID1", msg);  // <enc type="pkmsg">
//   conn->Send(*stanza);
//   ... the next DirectMessage carries "msg" once the bot has answered ...
//
//   Bytes skdm = alice.SenderKeyDistribution(group);          // for a pkmsg/msg
//   auto group_stanza = alice.GroupMessage(group, "ID2", msg, &bot_lid_device);
//
// A device's Signal state lives in an in-memory store of the Signal layer
// (signal/testing/memory_store.h); it addresses the bot by the bot's Signal
// address (LID user and device). Plaintexts are padded the way every client
// pads them: a random count n of 1 to 15 bytes, each of value n.
//
// Threads: a UserDevice is plain data for the test's thread; the stanzas it
// returns are handed to a ChatConnection, which copies them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/binary/node.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "client/types/jid.h"
#include "common/bytes.h"
#include "common/result.h"
#include "signal/keys/prekey/bundle.h"
#include "signal/testing/memory_store.h"
#include "testing/fakeservice/prekeys_service.h"

namespace rw::fakeservice {

// The prekey bundle the service would hand out for `device`: its identity,
// signed prekey and one fresh one-time prekey of its store (none when
// `with_one_time` is false).
Result<signal::prekey::Bundle> BundleOf(Ctx ctx, client::store::Device& device,
                                        bool with_one_time = true);

// One encrypted payload: the `enc` type ("pkmsg", "msg" or "skmsg") and bytes.
struct Encrypted {
  std::string type;
  Bytes ciphertext;
};

class UserDevice {
 public:
  // `lid` and `pn` are the device's two addresses (same device number); the
  // keys are fresh.
  UserDevice(client::JID lid, client::JID pn, std::uint32_t registration_id = 4242);

  const client::JID& lid() const { return lid_; }
  const client::JID& pn() const { return pn_; }
  signal::store::MemoryStore& store() { return *store_; }
  // Our own bundle, for a peer that starts a session with us; `pre_key_id`
  // names one of our one-time prekeys (1 to 3) or none.
  signal::prekey::Bundle Bundle(std::optional<std::uint32_t> pre_key_id = 1) const;

  // What this device would have uploaded: identity, signed prekey and its
  // one-time prekeys, for the service's prekey directory.
  PreKeyService::Directory Upload() const;

  // Builds a session with `peer` (a device address, its Signal address is
  // used) from its bundle, as initiator.
  Error StartSession(const client::JID& peer, const signal::prekey::Bundle& bundle);

  // Pads and encrypts `plaintext` for `peer`: "pkmsg" until the peer answered,
  // then "msg". `pad` fixes the padding count (1..15); random when absent.
  Result<Encrypted> Encrypt(const client::JID& peer, ByteView plaintext,
                            std::optional<std::uint8_t> pad = std::nullopt);
  // Decrypts what `peer` sent ("pkmsg" or "msg") and removes the padding.
  Result<Bytes> Decrypt(const client::JID& peer, std::string_view type, ByteView ciphertext);

  // Our sender-key distribution message for `group` (created on first use),
  // serialised, to send inside a Message's senderKeyDistributionMessage.
  Result<Bytes> SenderKeyDistribution(const client::JID& group);
  // Pads and encrypts `plaintext` with our sender key for `group`: "skmsg".
  Result<Encrypted> GroupEncrypt(const client::JID& group, ByteView plaintext);

  // Takes in `sender`'s sender key for `group` from a serialised
  // distribution message.
  Error ProcessDistribution(const client::JID& group, const client::JID& sender, ByteView skdm);
  // Decrypts `sender`'s "skmsg" for `group` and removes the padding.
  Result<Bytes> GroupDecrypt(const client::JID& group, const client::JID& sender, ByteView ciphertext);

  // <message from=<our address> id t type="text" [sender_lid|sender_pn]>
  //   <enc v="2" type=...>...</enc></message>
  // sent to `to`'s device. With `from_pn` the stanza comes from our phone
  // number address and names our LID in "sender_lid"; otherwise from our LID
  // with "sender_pn".
  Result<client::binary::Node> DirectMessage(const client::JID& to, std::string id,
                                             const WAWebProtobufsE2E::Message& msg,
                                             bool from_pn = false);
  // <message from=<group> participant=<our LID> id t type="text"
  //   addressing_mode="lid" participant_pn=<our pn>>
  //   [<enc v="2" type="pkmsg|msg"> our distribution message for `skdm_to` </enc>]
  //   <enc v="2" type="skmsg">...</enc></message>
  // With `from_pn` the group addresses its members by phone number:
  // participant=<our pn>, addressing_mode="pn", participant_lid=<our LID>.
  Result<client::binary::Node> GroupMessage(const client::JID& group, std::string id,
                                            const WAWebProtobufsE2E::Message& msg,
                                            const client::JID* skdm_to = nullptr,
                                            bool from_pn = false);

  // --- retries ---
  // Forgets our session with `peer`, as a device that lost its state.
  Error DropSession(const client::JID& peer);
  // A message stanza like DirectMessage whose ciphertext fails its MAC check
  // at the receiver: it cannot decrypt it, and its session stays as it was.
  Result<client::binary::Node> UndecryptableMessage(const client::JID& to, std::string id);
  // Starts a new session with `peer` from the keys of its retry receipt
  // (<registration> and <keys>), as the receipt's recipient does.
  Error StartSessionFromRetryReceipt(const client::JID& peer, const client::binary::Node& receipt);

  // <receipt from=<our LID> (or from=<group> participant=<our LID>) id
  //   type="retry" t>
  //   <retry count id t v="1"/><registration>4 bytes BE</registration>
  //   [<keys><type>05</type><identity/><key/><skey/><device-identity/></keys>]
  // </receipt>
  // asking the sender of message `id` for it again. With `keys` the
  // receipt carries our identity, one of our one-time prekeys
  // (`pre_key_id`, 1 to 3) and our signed prekey. With `from_pn` our phone
  // number address stands where our LID would.
  struct RetryReceiptOptions {
    std::string id{};
    int count = 1;
    client::JID group{};  // empty: a direct message
    bool keys = false;
    std::uint32_t pre_key_id = 2;
    bool from_pn = false;
  };
  client::binary::Node RetryReceipt(const RetryReceiptOptions& options) const;

  // The time the stanzas carry in "t".
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

 private:
  client::JID lid_;
  client::JID pn_;
  std::unique_ptr<signal::store::MemoryStore> store_;
  signal::ecc::ECKeyPair signed_pre_key_;
  Bytes signed_pre_key_signature_;
  std::vector<std::pair<std::uint32_t, signal::ecc::ECKeyPair>> one_time_;
};

// The padding every client appends: n bytes of value n.
Bytes Pad(ByteView plaintext, std::uint8_t n);

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_USER_H_

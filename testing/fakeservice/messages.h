#ifndef RW_TESTING_FAKESERVICE_MESSAGES_H_
#define RW_TESTING_FAKESERVICE_MESSAGES_H_

// The simulated service's message relay: it takes the `message` stanzas a
// client sends, hands every `enc` to the simulated user devices it knows
// (which decrypt it with their own Signal state), and acknowledges the
// stanza as the service does:
//
//   <ack class="message" id=<id> t=<now> [phash=<hash of the devices it knows>] [error=<code>]/>
//
// The `phash` is the device-list hash of the participants' devices as the
// directory lists them now (the recipient's and the sender's own account for
// a direct message, the members set with SetGroup for a group), so a client
// that sent to a stale list sees a different hash.
//
//   auto relay = MessageRelay::Install(*server, directory);
//   relay->AddDevice(alice_phone);             // a std::shared_ptr<UserDevice>
//   ... client->SendMessage(...) ...
//   relay->Inbox(alice_phone->lid());          // what that device decrypted
//
// Retries: a device's retry receipt (UserDevice::RetryReceipt) is sent to
// the client over the test's ChatConnection; the client's resend comes back
// here as a `message` to that one device (its "to", or the group's
// "participant") with a bare <enc count=..>, and lands in the device's inbox
// like any delivery. The client's own retry receipts are `receipt` stanzas
// of type "retry" on the connection (ChatConnection::NextNodeWith).
//
// Threads: the relay runs on the service's thread; the test's methods take
// the mutex. Decryption happens before the ack, so once a send returns its
// deliveries are in the inboxes.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "client/proto/e2e.pb.h"
#include "client/types/jid.h"
#include "common/result.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/user.h"

namespace rw::fakeservice {

// One message as one simulated device got it.
struct Delivered {
  std::string id;
  std::string enc_type;  // the pairwise part: "pkmsg", "msg", or "" (group key only)
  bool device_identity = false;  // the stanza carried the sender's device identity
  bool distribution = false;     // a sender-key distribution message came with it
  // The decrypted message (the group message for groups); an error when the
  // device could not decrypt it.
  Result<WAWebProtobufsE2E::Message> message = Unexpected(Error::New("not decrypted"));
};

class MessageRelay {
 public:
  using Node = client::binary::Node;

  static std::shared_ptr<MessageRelay> Install(ChatServer& server,
                                               std::shared_ptr<UserDirectory> directory);

  // A device that decrypts what is sent to it, under its LID and its phone
  // number address; its keys are put into the prekey directory (when given).
  void AddDevice(std::shared_ptr<UserDevice> device, PreKeyService* prekeys = nullptr);
  // The members of a group, for the hash in the ack.
  void SetGroup(const client::JID& group, std::vector<client::JID> members);
  // The next message is answered with this error code (0: none).
  void FailNext(int code);
  // Keep no stanzas and decrypt nothing: a benchmark's relay only acks.
  void SetAckOnly(bool ack_only);

  // Message stanzas handled so far, also in ack-only mode.
  std::size_t handled() const;
  std::vector<Delivered> Inbox(const client::JID& device) const;
  std::vector<Node> messages() const;
  void Clear();

 private:
  awaitable<bool> Handle(std::shared_ptr<ChatConnection> conn, const Node& node);
  void Deliver(const client::JID& sender, const Node& node);
  std::string HashFor(const client::JID& sender_account, const Node& node) const;
  std::shared_ptr<UserDevice> FindLocked(const client::JID& jid) const;

  std::shared_ptr<UserDirectory> directory_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<UserDevice>> devices_;
  std::map<client::JID, std::vector<client::JID>> groups_;
  std::map<client::JID, std::vector<Delivered>> inbox_;  // by the device's LID
  std::vector<Node> messages_;
  std::size_t handled_ = 0;
  int fail_next_ = 0;
  bool ack_only_ = false;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_MESSAGES_H_

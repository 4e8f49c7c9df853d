#ifndef RW_CLIENT_MESSAGING_SEND_H_
#define RW_CLIENT_MESSAGING_SEND_H_

// Internal to the client: the send path's state and its per-destination
// senders (send.cc), shared with the answer to retry receipts (retry.cc),
// which re-encrypts a sent message for one device through the same locked
// per-device path.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/messaging/send_nodes.h"
#include "signal/keys/prekey/bundle.h"

namespace rw::client {

// The send path's state: the send lock, the recent sends, and which devices
// hold our current sender key of each group.
struct Client::Sender {
  explicit Sender(asio::any_io_executor ex) : send_lock(std::move(ex)) {}

  AsyncMutex send_lock;
  RecentMessages recent;
  // (group, sender key id) -> Signal addresses of the devices that got the
  // key's distribution message in a send the server accepted.
  std::map<std::pair<std::string, std::uint32_t>, std::set<std::string>> key_holders;
  // When sent messages older than the retry store keeps were last deleted.
  std::optional<std::chrono::steady_clock::time_point> last_retry_store_prune;

  struct Encrypted {
    binary::Nodes to_nodes;
    bool include_identity = false;
    std::vector<JID> devices;         // encrypted for, in order
    std::vector<std::string> addresses;  // their Signal addresses
    Error failure;  // the last device's encryption error, if any
  };

  // What a destination sender hands back: the stanza's bytes as sent and the
  // device-list hash of the send.
  struct Sent {
    Bytes data;
    std::string phash;
    std::function<void()> on_accepted;  // run when the server accepted it
  };

  struct Params {
    std::string id;
    JID to;
    JID own;  // our address the message goes out as
    JID recipient_pn;
    std::string addressing_mode;
    std::optional<binary::Node> meta_node;
    binary::Nodes additional_nodes;
    MessageDebugTimings* timings = nullptr;
  };

  // The message stanza around the devices' `enc` nodes, with our signed
  // device identity when any of them got a prekey message.
  static binary::Node MessageStanza(const store::Device& device,
                                    const WAWebProtobufsE2E::Message& message, const std::string& kind,
                                    const std::string& edit, const Params& p, JID recipient_pn,
                                    binary::Nodes to_nodes, bool include_identity);
  // Encrypts for each device under its session lock, all locks taken in
  // address order. A device without a session gets one from a fetched
  // bundle; a device in `rebuild` gets a new session from the given bundle
  // even when it has one (a retry receipt that asks for it).
  static awaitable<Result<Encrypted>> EncryptForDevices(
      std::shared_ptr<Client> self, Ctx ctx, std::vector<JID> devices, const Bytes& plaintext,
      const Bytes* dsm_plaintext, binary::Attrs enc_attrs,
      const std::map<JID, signal::prekey::Bundle>* rebuild = nullptr);
  static awaitable<Result<Sent>> SendDM(std::shared_ptr<Client> self, Ctx ctx,
                                        const WAWebProtobufsE2E::Message& message, Params p);
  static awaitable<Result<Sent>> SendGroup(std::shared_ptr<Client> self, Ctx ctx,
                                           const WAWebProtobufsE2E::Message& message,
                                           std::vector<JID> participants, Params p);
  static awaitable<Result<Sent>> SendPeer(std::shared_ptr<Client> self, Ctx ctx,
                                          const WAWebProtobufsE2E::Message& message, Params p);
  static awaitable<Result<Sent>> SendNewsletter(std::shared_ptr<Client> self, Ctx ctx,
                                                const WAWebProtobufsE2E::Message& message, Params p,
                                                std::string media_handle);
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_SEND_H_

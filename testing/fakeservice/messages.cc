/*
 * Decrypts message stanzas on the simulated devices they are addressed to, files the outcome per
 * device and answers the client with an ack. The stanza handler leads into Handle, which under one
 * mutex keeps the stanza, runs Deliver and then HashFor, and sends the ack once the mutex is free.
 * Deliver, HashFor and FindLocked rely on their caller holding that mutex and must not take it
 * again; the public setup and query methods take it themselves.
 */
#include "testing/fakeservice/messages.h"

#include <algorithm>

#include "client/binary/attr_utility.h"
#include "client/users/usync_nodes.h"
#include "testing/fakeservice/prekeys_service.h"

namespace rw::fakeservice {

using client::JID;
using client::binary::Node;
using client::binary::Nodes;
using E2E = WAWebProtobufsE2E::Message;

namespace {

// An error passes through unchanged, so a Delivered holds either the message or the reason its
// device failed, be it decryption or parsing.
Result<E2E> Parse(const Result<Bytes>& plain) {
  if (!plain) return Unexpected(plain.error());
  E2E msg;
  if (!msg.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return Unexpected(Error::New("message does not parse"));
  }
  return msg;
}

// `user`'s devices in the form of `server` ("lid" or the phone server).
void AppendDevices(const DirectoryUser& u, std::string_view server, std::vector<JID>& out) {
  const JID& base = server == client::kLidServer ? u.lid : u.pn;
  if (base.IsEmpty()) return;
  for (int d : u.devices) {
    JID j = base;
    j.device = static_cast<std::uint16_t>(d);
    out.push_back(j);
  }
}

}  // namespace

std::shared_ptr<MessageRelay> MessageRelay::Install(ChatServer& server,
                                                    std::shared_ptr<UserDirectory> directory) {
  auto relay = std::shared_ptr<MessageRelay>(new MessageRelay());
  relay->directory_ = std::move(directory);
  // The handler holds the relay weakly: once the test drops its pointer, lock() fails and the
  // stanza counts as not handled. `self` keeps the relay alive while Handle runs.
  std::weak_ptr<MessageRelay> weak = relay;
  server.AddStanzaHandler([weak](std::shared_ptr<ChatConnection> conn, const Node& node) -> awaitable<bool> {
    auto self = weak.lock();
    if (!self || node.tag != "message") co_return false;
    co_return co_await self->Handle(std::move(conn), node);
  });
  return relay;
}

void MessageRelay::AddDevice(std::shared_ptr<UserDevice> device, PreKeyService* prekeys) {
  // The keys go in under both addresses, so a lookup by either form finds this device.
  if (prekeys != nullptr) {
    prekeys->Put(device->lid(), device->Upload());
    prekeys->Put(device->pn(), device->Upload());
  }
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(device));
}

// Replaces an earlier list for the group. The list also limits who gets a group-key message in
// Deliver.
void MessageRelay::SetGroup(const JID& group, std::vector<JID> members) {
  std::lock_guard lock(mu_);
  groups_[group] = std::move(members);
}

// One shot: Handle resets the code as it uses it. The failed stanza counts in handled() but is
// neither kept nor delivered.
void MessageRelay::FailNext(int code) {
  std::lock_guard lock(mu_);
  fail_next_ = code;
}

void MessageRelay::SetAckOnly(bool ack_only) {
  std::lock_guard lock(mu_);
  ack_only_ = ack_only;
}

// Takes the LID address, as Deliver files there even when the stanza named the phone number.
std::vector<Delivered> MessageRelay::Inbox(const JID& device) const {
  std::lock_guard lock(mu_);
  auto it = inbox_.find(device);
  return it == inbox_.end() ? std::vector<Delivered>{} : it->second;
}

std::size_t MessageRelay::handled() const {
  std::lock_guard lock(mu_);
  return handled_;
}

std::vector<Node> MessageRelay::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void MessageRelay::Clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
  inbox_.clear();
}

std::shared_ptr<UserDevice> MessageRelay::FindLocked(const JID& jid) const {
  for (const auto& d : devices_) {
    if (d->lid() == jid || d->pn() == jid) return d;
  }
  return nullptr;
}

// Empty means there is no hash to report. For a direct message, a recipient with devices {0, 3}
// and a sender with {0, 11} give four addresses, all on the recipient's server; users the
// directory does not know are left out.
std::string MessageRelay::HashFor(const JID& sender_account, const Node& node) const {
  JID to = node.attrs.Find("to")->AsJID() ? *node.attrs.Find("to")->AsJID() : JID{};
  std::vector<JID> devices;
  auto add = [&](const JID& user, std::string_view server) {
    if (auto u = directory_->Find(user)) AppendDevices(*u, server, devices);
  };
  if (to.server == client::kGroupChatServer) {
    auto it = groups_.find(to);
    if (it == groups_.end()) return {};
    for (const JID& m : it->second) add(m, m.server);
  } else if (to.server == client::kLidServer || to.server == client::kPhoneServer) {
    add(to, to.server);
    add(sender_account, to.server);
  } else {
    return {};
  }
  return client::ParticipantListHashV2(devices);
}

void MessageRelay::Deliver(const JID& sender_pn, const Node& node) {
  // The sender as its peers know it: its LID device address when the
  // directory has one.
  JID sender = sender_pn;
  if (auto u = directory_->Find(sender_pn); u && !u->lid.IsEmpty()) {
    sender = u->lid;
    // The device number comes from the connection's address: phone device 11 becomes LID device
    // 11.
    sender.device = sender_pn.device;
  }
  auto ag = node.AttrGetter();
  JID to = ag.OptionalJIDOrEmpty("to");
  const std::string id = ag.OptionalString("id");
  const bool identity = node.GetOptionalChildByTag("device-identity").found;
  // Found in a pass of its own, because `pairwise` needs it whatever the order of the children.
  const Bytes* skmsg = nullptr;
  for (const Node& c : node.GetChildren()) {
    if (c.tag == "enc" && c.AttrGetter().OptionalString("type") == "skmsg") skmsg = c.ContentBytes();
  }
  std::vector<std::shared_ptr<UserDevice>> reached;
  auto pairwise = [&](const std::shared_ptr<UserDevice>& device, const Node& enc) {
    Delivered d;
    d.id = id;
    d.enc_type = enc.AttrGetter().OptionalString("type");
    d.device_identity = identity;
    const Bytes* ct = enc.ContentBytes();
    d.message = Parse(ct ? device->Decrypt(sender, d.enc_type, *ct)
                         : Result<Bytes>(Unexpected(Error::New("no content"))));
    // The distribution must be processed before the group ciphertext, which needs the key it
    // brings. On success the group content replaces the pairwise message, while enc_type keeps the
    // pairwise type; without an skmsg the pairwise message stays.
    if (d.message && d.message->has_senderkeydistributionmessage()) {
      d.distribution = true;
      const auto& skdm = d.message->senderkeydistributionmessage();
      Error err = device->ProcessDistribution(to, sender, AsBytes(skdm.axolotlsenderkeydistributionmessage()));
      if (err) {
        d.message = Unexpected(err);
      } else if (skmsg != nullptr) {
        d.message = Parse(device->GroupDecrypt(to, sender, *skmsg));
      }
    }
    inbox_[device->lid()].push_back(std::move(d));
    // Recorded even after a failed decryption, so the group pass below does not add a second entry
    // for this device.
    reached.push_back(device);
  };
  for (const Node& c : node.GetChildren()) {
    if (c.tag == "participants") {
      for (const Node& t : c.GetChildren()) {
        auto device = FindLocked(t.AttrGetter().OptionalJIDOrEmpty("jid"));
        if (device && !t.GetChildren().empty()) pairwise(device, t.GetChildren().front());
      }
    } else if (c.tag == "enc" && c.AttrGetter().OptionalString("type") != "skmsg") {
      // A peer message, or a resend to the one device that asked for it
      // (named by "participant" in a group).
      JID participant = ag.OptionalJIDOrEmpty("participant");
      if (auto device = FindLocked(participant.IsEmpty() ? to : participant)) pairwise(device, c);
    }
  }
  if (skmsg == nullptr) return;
  // Members that got no distribution message now decrypt with the key they
  // hold (or fail, which the test sees).
  auto members = groups_.find(to);
  for (const auto& device : devices_) {
    if (std::find(reached.begin(), reached.end(), device) != reached.end()) continue;
    // With a member list, each remaining device of a member gets an entry, errors included; only
    // the user part is compared, so members may be listed by LID or phone number. Without a list,
    // all remaining devices try the key and a failure is dropped.
    if (members != groups_.end()) {
      bool member = false;
      for (const JID& m : members->second) {
        member = member || m.user == device->lid().user || m.user == device->pn().user;
      }
      if (!member) continue;
    }
    Delivered d;
    d.id = id;
    d.device_identity = identity;
    d.message = Parse(device->GroupDecrypt(to, sender, *skmsg));
    if (!d.message && members == groups_.end()) continue;  // not a recipient
    inbox_[device->lid()].push_back(std::move(d));
  }
}

awaitable<bool> MessageRelay::Handle(std::shared_ptr<ChatConnection> conn, const Node& node) {
  const JID sender = PreKeyService::DeviceOf(*conn);
  Node ack{"ack", {{"class", "message"}}, {}};
  if (const auto* id = node.attrs.Find("id")) ack.attrs.Set("id", *id);
  if (const auto* to = node.attrs.Find("to")) ack.attrs.Set("from", *to);
  ack.attrs.Set("t", std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  {
    // The lock ends before the ack's co_await, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(mu_);
    ++handled_;
    if (fail_next_ != 0) {
      ack.attrs.Set("error", std::exchange(fail_next_, 0));
    } else if (!ack_only_) {
      messages_.push_back(node);
      Deliver(sender, node);
      std::string phash = HashFor(sender.ToNonAD(), node);
      if (!phash.empty()) ack.attrs.Set("phash", phash);
    } else if (node.attrs.Find("phash") != nullptr) {
      // No hash is computed in this mode; echoing the client's own makes its device list look
      // current.
      ack.attrs.Set("phash", *node.attrs.Find("phash"));
    }
  }
  (void)co_await conn->SendAsync(ack);
  co_return true;
}

}  // namespace rw::fakeservice

/*
 * Plays a chat partner for the linked device, using the simulated service's own parts. Sending
 * goes straight out: Target picks the linked device and makes sure a Signal session with it
 * exists, the contact's device encrypts, and the stanza is pushed on that device's live
 * connection. Receiving goes the other way, through the message relay's inbox, which is polled.
 * The message counter and the read position carry no lock, so one thread at a time may call in.
 */
#include "testing/fakeservice/demo_contact.h"

#include <fmt/format.h>

#include <thread>

#include "client/proto/e2e.pb.h"
#include "signal/ecc/curve.h"
#include "testing/fakeservice/prekeys_service.h"

namespace rw::fakeservice {

using client::JID;

namespace {

JID Parse(const std::string& text) { return *client::ParseJID(text); }

// The bundle a peer fetching `device`'s keys would get: its upload, with the
// oldest one-time prekey, which is used up.
Result<signal::prekey::Bundle> TakeBundle(PreKeyService& prekeys, const JID& device) {
  // Each successful call uses up one one-time prekey if any is left. With none left the bundle
  // still goes out, without a one-time prekey, and the session rests on the signed prekey.
  std::optional<PreKeyService::Directory> d = prekeys.Get(device);
  if (!d) return Unexpected(Errorf("{} uploaded no keys", device));
  signal::prekey::Bundle b;
  b.registration_id = d->registration_id;
  b.device_id = device.device;
  b.identity_key = signal::identity::Key(signal::ecc::DjbECPublicKey(d->identity));
  b.signed_pre_key_id = d->signed_pre_key.key_id;
  b.signed_pre_key_public = signal::ecc::DjbECPublicKey(d->signed_pre_key.pub);
  if (d->signed_pre_key.signature) {
    b.signed_pre_key_signature.assign(d->signed_pre_key.signature->begin(), d->signed_pre_key.signature->end());
  }
  if (!d->one_time.empty()) {
    b.pre_key_id = d->one_time.front().key_id;
    b.pre_key_public = signal::ecc::DjbECPublicKey(d->one_time.front().pub);
    prekeys.Consume(device, 1);
  }
  return b;
}

}  // namespace

DemoContact::DemoContact(ChatServer& server, std::shared_ptr<Phone> phone)
    : server_(server), phone_(std::move(phone)) {}

std::unique_ptr<DemoContact> DemoContact::Install(ChatServer& server, std::shared_ptr<Phone> phone) {
  std::unique_ptr<DemoContact> c(new DemoContact(server, std::move(phone)));
  c->directory_ = UserDirectory::Install(server);
  c->relay_ = MessageRelay::Install(server, c->directory_);
  const Phone::Options& account = c->phone_->options();
  // The empty device list is spelled out because DirectoryUser defaults to device 0, which would
  // be the phone itself. Target fills in the linked device later.
  c->directory_->AddUser(DirectoryUser{.pn = Parse(account.phone_number + "@s.whatsapp.net"),
                                       .lid = Parse(account.lid_user + "@lid"),
                                       .devices = {}});
  c->device_ = std::make_shared<UserDevice>(Parse("15550001234:0@lid"), Parse("15550009876:0@s.whatsapp.net"));
  c->relay_->AddDevice(c->device_, server.prekeys().get());
  c->directory_->AddUser(DirectoryUser{.pn = Parse("15550009876@s.whatsapp.net"),
                                       .lid = Parse("15550001234@lid"),
                                       .devices = {0}});
  return c;
}

Result<std::pair<JID, JID>> DemoContact::Target() {
  std::set<JID> linked = phone_->devices();
  if (linked.empty()) return Unexpected(Error::New("no linked device"));
  JID pn = *linked.rbegin();
  JID lid = Parse(fmt::format("{}:{}@lid", phone_->options().lid_user, pn.device));
  // Runs on every call, so the directory follows a device that was linked anew under another
  // number.
  directory_->SetDevices(pn.ToNonAD(), {pn.device});
  // One session is kept per LID address: device 3 gives lid_user:3@lid, and only a different
  // address fetches a new bundle. The address is stored after StartSession succeeds, so a failed
  // start is tried again with a fresh bundle.
  if (session_with_ != lid) {
    auto bundle = TakeBundle(*server_.prekeys(), pn);
    if (!bundle) return Unexpected(bundle.error());
    if (Error err = device_->StartSession(lid, *bundle)) return Unexpected(err);
    session_with_ = lid;
  }
  return std::pair{pn, lid};
}

Result<std::string> DemoContact::Write(const std::string& text) {
  auto target = Target();
  if (!target) return Unexpected(target.error());
  auto conn = phone_->LiveConnection(target->first);
  if (!conn) return Unexpected(Error::New("the linked device is not connected"));
  WAWebProtobufsE2E::Message message;
  message.set_conversation(text);
  // The counter is shared with WriteUndecryptable, so the two never give the same id. The first is
  // 3EB0DEMO00000001, the tenth 3EB0DEMO0000000A; a failed send leaves a gap.
  std::string id = fmt::format("3EB0DEMO{:08X}", ++next_id_);
  auto stanza = device_->DirectMessage(target->second, id, message);
  if (!stanza) return Unexpected(stanza.error());
  if (Error err = conn->Send(*stanza)) return Unexpected(err);
  return id;
}

Result<std::string> DemoContact::WriteUndecryptable() {
  auto target = Target();
  if (!target) return Unexpected(target.error());
  auto conn = phone_->LiveConnection(target->first);
  if (!conn) return Unexpected(Error::New("the linked device is not connected"));
  std::string id = fmt::format("3EB0DEMO{:08X}", ++next_id_);
  auto stanza = device_->UndecryptableMessage(target->second, id);
  if (!stanza) return Unexpected(stanza.error());
  if (Error err = conn->Send(*stanza)) return Unexpected(err);
  return id;
}

Result<Delivered> DemoContact::NextReceived(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Delivered> inbox = relay_->Inbox(device_->lid());
    // The inbox is looked at before the deadline, so a limit of 0 still returns a waiting message.
    // received_ moves only on a hit, so a timeout skips nothing.
    if (inbox.size() > received_) return inbox[received_++];
    if (std::chrono::steady_clock::now() >= deadline) return Unexpected(kErrTimedOut);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Error DemoContact::DropConnection() {
  std::set<JID> linked = phone_->devices();
  if (linked.empty()) return Error::New("no linked device");
  auto conn = phone_->LiveConnection(*linked.rbegin());
  if (!conn) return Error::New("the linked device is not connected");
  // session_with_ stays as it is, so a Write after the same device reconnects goes on with the old
  // session and takes no further prekey.
  conn->Drop();
  return {};
}

}  // namespace rw::fakeservice

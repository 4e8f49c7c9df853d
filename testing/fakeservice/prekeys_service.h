#ifndef RW_TESTING_FAKESERVICE_PREKEYS_SERVICE_H_
#define RW_TESTING_FAKESERVICE_PREKEYS_SERVICE_H_

// The simulated service's prekey directory: it keeps what each device uploads
// (registration id, identity, signed prekey, one-time prekeys) and answers
// the three `encrypt` queries as the service does:
//
//   <iq xmlns="encrypt" type="get"><count/></iq>   -> <count value="N"/>
//   <iq xmlns="encrypt" type="set">registration, type, identity, list, skey</iq>
//                                                   -> stored, empty result
//   <iq xmlns="encrypt" type="get"><key><user jid=../>...</key></iq>
//                                                   -> <list><user jid=..>bundle</user>...</list>,
//      each bundle taking one one-time prekey (oldest first) while any is left;
//      an unknown device gets <user jid=..><error code="404" text="item-not-found"/></user>.
//
// The device behind a connection is the one its login payload names.
//
//   auto prekeys = PreKeyService::Attach(*server);
//   ... client logs in and uploads ...
//   prekeys->Count(jid);          // 812
//   prekeys->Consume(jid, 809);   // as if peers had fetched them
//
// Threads: the stanza handler runs on the service's thread; the test's
// methods may be called from any thread (one mutex guards the directory).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/types/jid.h"
#include "client/util/keys.h"
#include "testing/fakeservice/chat_server.h"

namespace rw::fakeservice {

class PreKeyService : public std::enable_shared_from_this<PreKeyService> {
 public:
  // What one device uploaded.
  struct Directory {
    std::uint32_t registration_id = 0;
    client::keys::KeyBytes identity{};
    client::keys::PreKey signed_pre_key;           // public half and signature
    std::vector<client::keys::PreKey> one_time;    // public halves, oldest first
    int uploads = 0;
    std::vector<std::size_t> upload_sizes;         // keys in each upload, in order
  };

  // Adds the stanza handler to `server`; the service lives as long as the
  // returned pointer or the server, whichever is longer.
  static std::shared_ptr<PreKeyService> Attach(ChatServer& server);

  // One-time prekeys left for `device` (0 when it never uploaded).
  int Count(const client::JID& device) const;
  // Puts `device`'s keys as if it had uploaded them (simulated users).
  void Put(const client::JID& device, Directory directory);
  // Drops the `n` oldest one-time prekeys of `device`.
  void Consume(const client::JID& device, int n);
  std::optional<Directory> Get(const client::JID& device) const;
  // Count queries answered so far.
  int count_queries() const;

  // The device a connection logged in as (the empty JID for a registration).
  static client::JID DeviceOf(const ChatConnection& conn);

 private:
  PreKeyService() = default;
  awaitable<bool> Handle(std::shared_ptr<ChatConnection> conn, const client::binary::Node& node);
  client::binary::Node Bundle(const client::JID& jid);

  mutable std::mutex mu_;
  std::map<client::JID, Directory> devices_;
  int count_queries_ = 0;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_PREKEYS_SERVICE_H_

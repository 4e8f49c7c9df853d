#ifndef RW_TESTING_FAKESERVICE_PHONE_H_
#define RW_TESTING_FAKESERVICE_PHONE_H_

// The simulated phone: the account's primary device, linking companions by
// QR code the way a real phone and the service do together.
//
// Attached to a ChatServer, it takes over the login answer:
//   - a registration (a payload without a username) gets a pair-device
//     request with `refs` one-time references, which the client turns into QR
//     strings;
//   - a login as a device this phone linked (and did not remove) gets
//     <success lid=...>; any other login gets <failure reason="401">.
//
// The test plays the user holding the phone:
//
//   auto phone = Phone::Attach(*server, {});
//   ... client shows QR strings ...
//   phone->Scan(qr);                       // pair-success to the client that showed it
//   phone->WaitPaired();                   // the client's pair-device-sign checked
//   ... the phone sends 515, the client reconnects and logs in ...
//   phone->RemoveDevice(jid);              // stream:error 401 device_removed
//
// Scan builds the ADV identity of a new device (rawID, timestamp, key index),
// signs it with the phone's identity key over 0x06 0x00 + details + the
// companion's identity key from the QR string, wraps it with the HMAC keyed by
// the QR string's ADV secret, and sends it with the device's JID and LID, the
// platform, the business name and the client pairing props. When the client's
// pair-device-sign comes back, the phone checks that the account signature is
// unchanged, the account key removed and the device signature valid (0x06 0x01
// + details + device identity + account key), answers it, sends the 515
// stream error and closes the connection; the next login as that device is
// accepted. A pair error from the client (<iq type="error"><error code text/>)
// is recorded for NextPairError.
//
// ScanFault builds each broken variant the client must refuse; RefuseNextPairing
// makes the phone answer the next pair-device-sign with an error instead.
//
// Threads: the phone's handlers run on the service's thread; the test's
// methods may be called from any thread and wait with a limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client/types/jid.h"
#include "client/util/keys.h"
#include "testing/fakeservice/chat_server.h"

namespace rw::fakeservice {

// One way to break a pair-success.
enum class ScanFault {
  kNone,
  kWrongHMAC,               // HMAC keyed with another secret
  kShortHMAC,               // the right HMAC, one byte short
  kWrongAccountSignature,   // one bit of the account signature flipped
  kSignedForOtherDevice,    // account signature over another companion's identity key
  kShortAccountKey,         // a 31-byte account signature key
  kGarbageContainer,        // device-identity bytes that are no protobuf
  kGarbageDetails,          // a valid HMAC over details that are no protobuf
  kMissingDeviceJID,        // a valid identity without <device jid>
  kHostedAccount,           // valid, with the hosted-account prefixes
};

class Phone : public std::enable_shared_from_this<Phone> {
 public:
  struct Options {
    std::string phone_number = "5511987654321";
    std::string lid_user = "100200300400";
    std::string platform = "android";
    std::string business_name;
    int refs = 6;  // references per pair-device request
  };
  // What the phone checked in the client's pair-device-sign.
  struct Confirmation {
    client::JID device;
    bool device_signature_valid = false;
    bool account_key_removed = false;
    bool account_signature_kept = false;
    std::int64_t key_index = -1;
  };

  // Sets the server's login answer to "nothing" (the phone answers) and adds
  // its connection hook and stanza handler.
  static std::shared_ptr<Phone> Attach(ChatServer& server, Options options);

  // The phone's identity key pair (the account signature key).
  const client::keys::KeyPair& identity() const { return identity_; }

  // Scans `qr` and sends a pair-success (broken as `fault` says) to the
  // connection that showed it. Errors: "unknown QR reference", a malformed QR
  // string, the send's error.
  Error Scan(const std::string& qr, ScanFault fault = ScanFault::kNone);
  // The next pair-device-sign the phone checked. Error: kErrTimedOut.
  Result<Confirmation> WaitPaired(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next pair error the client sent: (code, text). Error: kErrTimedOut.
  Result<std::pair<int, std::string>> NextPairError(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next pair-device-sign gets <iq type="error" code=500>.
  void RefuseNextPairing();
  // Unlinks `device`: its live connection gets stream:error 401 device_removed
  // and later logins are refused.
  void RemoveDevice(const client::JID& device);
  // Devices linked so far and not removed.
  std::set<client::JID> devices() const;
  // pair-device requests sent so far.
  int pair_requests() const;
  // The connection `device` last logged in on, while it is open; null otherwise.
  std::shared_ptr<ChatConnection> LiveConnection(const client::JID& device) const;
  const Options& options() const { return options_; }

 private:
  struct Pending {
    std::weak_ptr<ChatConnection> conn;
    client::keys::KeyBytes companion_identity{};
    client::JID device;
    std::string details;  // ADVDeviceIdentity
    std::string account_signature;
  };
  explicit Phone(Options options) : options_(std::move(options)) {}
  awaitable<void> OnConnection(std::shared_ptr<ChatConnection> conn);
  awaitable<bool> OnStanza(std::shared_ptr<ChatConnection> conn, const client::binary::Node& node);
  awaitable<void> FinishPairing(std::shared_ptr<ChatConnection> conn, client::binary::Node request);

  Options options_;
  client::keys::KeyPair identity_ = client::keys::NewKeyPair();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::weak_ptr<ChatConnection>> refs_;  // shown reference -> connection
  std::map<std::string, Pending> pending_;                      // pair-success id -> what was sent
  std::set<client::JID> devices_;
  std::set<client::JID> removed_;
  std::map<client::JID, std::weak_ptr<ChatConnection>> live_;
  std::deque<Confirmation> confirmations_;
  std::deque<std::pair<int, std::string>> pair_errors_;
  bool refuse_next_ = false;
  int pair_requests_ = 0;
  std::uint16_t next_device_ = 11;
  int next_ref_ = 0;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_PHONE_H_

#ifndef RW_SIGNAL_SESSION_SESSION_BUILDER_H_
#define RW_SIGNAL_SESSION_SESSION_BUILDER_H_

#include <cstdint>
#include <optional>

#include "common/ctx.h"
#include "common/result.h"
#include "signal/keys/prekey/bundle.h"
#include "signal/protocol/prekey_signal_message.h"
#include "signal/protocol/signal_address.h"
#include "signal/state/record/session_record.h"
#include "signal/state/store/identity_key_store.h"
#include "signal/state/store/prekey_store.h"
#include "signal/state/store/session_store.h"
#include "signal/state/store/signal_protocol_store.h"

namespace rw::signal::session {

// The one-time prekey ID that peers use for a key they never want reported as
// consumed.
inline constexpr std::uint32_t kUnreportedPreKeyID = 0xFFFFFF;

// Builds pairwise sessions with one remote device, as initiator from its prekey
// bundle or as responder from its prekey message. Holds references to the
// stores, which must outlive it; one builder per remote address and operation.
// Not thread-safe; the stores are called synchronously with the caller's token.
class Builder {
 public:
  Builder(store::Session& sessions, store::PreKey& pre_keys, store::SignedPreKey& signed_pre_keys,
          store::IdentityKey& identities, protocol::SignalAddress remote)
      : sessions_(sessions),
        pre_keys_(pre_keys),
        signed_pre_keys_(signed_pre_keys),
        identities_(identities),
        remote_(std::move(remote)) {}
  Builder(store::SignalProtocol& store, protocol::SignalAddress remote)
      : Builder(store, store, store, store, std::move(remote)) {}

  // Builds a session as initiator and stores it: X3DH with the bundle's keys
  // and a fresh base key, then the first sending chain. The former current
  // state is archived; the new one repeats the prekey data in every message
  // until the peer answers. Errors, with nothing stored: kErrUntrustedIdentity;
  // kErrNoSignedPreKey for a bundle without signed prekey; kErrInvalidSignature;
  // the stores' and the random source's errors. A failure to save the identity
  // after the record was stored is returned too.
  Error ProcessBundle(Ctx ctx, const prekey::Bundle& bundle);

  // Builds a session as responder inside `record` (the caller stores it) and
  // saves the sender's identity. Returns the ID of the one-time prekey the
  // message consumed, which the caller removes once the message decrypted; empty
  // when it names none, names kUnreportedPreKeyID, or when a state with the
  // message's base key exists already (a repeated prekey message; then
  // nothing in `record` changes). Errors, with `record` unchanged:
  // kErrUntrustedIdentity; kErrNoSignedPreKey / kErrNoOneTimePreKey
  // ("... with ID <n>") for keys we do not have; the stores' errors.
  Result<std::optional<std::uint32_t>> Process(Ctx ctx, record::Session& record,
                                               const protocol::PreKeySignalMessage& message);

  const protocol::SignalAddress& RemoteAddress() const { return remote_; }
  store::Session& Sessions() const { return sessions_; }
  store::PreKey& PreKeys() const { return pre_keys_; }
  store::IdentityKey& Identities() const { return identities_; }

 private:
  // kErrUntrustedIdentity unless the identity store trusts `key` for the remote.
  Error CheckTrusted(Ctx& ctx, const identity::Key& key);

  store::Session& sessions_;
  store::PreKey& pre_keys_;
  store::SignedPreKey& signed_pre_keys_;
  store::IdentityKey& identities_;
  protocol::SignalAddress remote_;
};

}  // namespace rw::signal::session

#endif  // RW_SIGNAL_SESSION_SESSION_BUILDER_H_

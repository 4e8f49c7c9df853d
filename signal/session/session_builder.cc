/*
 * Derives the two ends of a new pairwise session so that they match. ProcessBundle acts as
 * initiator: it checks the bundle, computes the initial keys, takes one ratchet step and stores
 * the record itself. Process acts as responder on a record the caller owns, and derives the same
 * initial keys from the prekey message. Both check trust in the remote identity first and build
 * the new state aside, archiving the current one once the steps that can fail before it have
 * passed.
 */
#include "signal/session/session_builder.h"

#include "signal/ecc/curve.h"
#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/ratchet/ratchet.h"

namespace rw::signal::session {

Error Builder::CheckTrusted(Ctx& ctx, const identity::Key& key) {
  Result<bool> trusted = identities_.IsTrustedIdentity(ctx, remote_, key);
  if (!trusted) return trusted.error();
  // The store's own failure was returned above as it is, so this error stands for a definite
  // answer that the key is not trusted.
  if (!*trusted) return kErrUntrustedIdentity;
  return {};
}

Error Builder::ProcessBundle(Ctx ctx, const prekey::Bundle& bundle) {
  if (Error err = CheckTrusted(ctx, bundle.identity_key)) return err;
  if (!bundle.signed_pre_key_public) return kErrNoSignedPreKey;
  const ecc::DjbECPublicKey& their_signed_pre_key = *bundle.signed_pre_key_public;
  // The signature covers the serialized key, type byte included. It ties the signed prekey to the
  // identity key whose trust was just checked.
  if (!ecc::VerifySignature(bundle.identity_key.PublicKey(), their_signed_pre_key.Serialize(),
                            ByteView(bundle.signed_pre_key_signature))) {
    return kErrInvalidSignature;
  }

  Result<record::Session> record = sessions_.LoadSession(ctx, remote_);
  if (!record) return record.error();
  Result<ecc::ECKeyPair> base_key = ecc::GenerateKeyPair();
  if (!base_key) return base_key.error();

  // The signed prekey fills two roles, prekey and first ratchet key. Process uses its signed
  // prekey pair for the same two roles; if the two sides differed here, their chains would not
  // match.
  ratchet::SenderParameters parameters{
      .our_identity_key = identities_.GetIdentityKeyPair(ctx),
      .our_base_key = *base_key,
      .their_identity_key = bundle.identity_key,
      .their_signed_pre_key = their_signed_pre_key,
      .their_one_time_pre_key = bundle.pre_key_public,
      .their_ratchet_key = their_signed_pre_key,
  };
  Result<ratchet::SessionKeys> initial = ratchet::CalculateSenderSession(parameters);
  if (!initial) return initial.error();

  // Our first sending chain comes from one ratchet step on the signed prekey,
  // which the responder's first sending chain (the initial chain key) uses.
  Result<ecc::ECKeyPair> sending_ratchet_key = ecc::GenerateKeyPair();
  if (!sending_ratchet_key) return sending_ratchet_key.error();
  auto sending = initial->root_key.CreateChain(parameters.their_ratchet_key, *sending_ratchet_key);
  if (!sending) return sending.error();

  record::State state;
  state.SetSessionVersion(record::kCurrentSessionVersion);
  state.SetRemoteIdentityPublic(bundle.identity_key);
  state.SetLocalIdentityPublic(parameters.our_identity_key.PublicKey());
  state.AddReceiverChain(parameters.their_ratchet_key, initial->chain_key);
  state.SetSenderChain(*sending_ratchet_key, sending->second);
  // This is the root key after the ratchet step. Process stores the initial root key instead,
  // because the responder takes that step when it decrypts the first message.
  state.SetRootKey(sending->first);
  state.SetUnacknowledgedPreKeyMessage(bundle.pre_key_id, bundle.signed_pre_key_id,
                                       base_key->PublicKey());
  state.SetLocalRegistrationID(identities_.GetLocalRegistrationID(ctx));
  state.SetRemoteRegistrationID(bundle.registration_id);
  state.SetSenderBaseKey(base_key->PublicKey());

  // Archiving has to come first, since the assignment would otherwise overwrite the former state.
  record->ArchiveCurrentState();
  record->SessionState() = std::move(state);

  if (Error err = sessions_.StoreSession(ctx, remote_, *record)) return err;
  return identities_.SaveIdentity(ctx, remote_, bundle.identity_key);
}

Result<std::optional<std::uint32_t>> Builder::Process(
    Ctx ctx, record::Session& record, const protocol::PreKeySignalMessage& message) {
  if (Error err = CheckTrusted(ctx, message.IdentityKey())) return Unexpected(err);

  std::optional<std::uint32_t> consumed;
  std::optional<record::State> built;
  // Matches on version and base key, before any prekey is loaded. The one-time prekey of a
  // repeated message may already have been removed, and looking it up again would fail with
  // kErrNoOneTimePreKey.
  if (record.HasSessionState(message.MessageVersion(), message.BaseKey().Serialize())) {
    logger::Debug(
        "We've already setup a session for this V3 message, letting bundled message fall "
        "through...");
  } else {
    Result<std::optional<record::SignedPreKey>> signed_pre_key =
        signed_pre_keys_.LoadSignedPreKey(ctx, message.SignedPreKeyID());
    // Two layers are checked: the outer result is a store failure, while an empty inner value
    // means the store works but has no such key.
    if (!signed_pre_key) return Unexpected(signed_pre_key.error());
    if (!*signed_pre_key) {
      return Unexpected(Errorf("{} with ID {}", kErrNoSignedPreKey, message.SignedPreKeyID()));
    }
    std::optional<ecc::ECKeyPair> one_time_pre_key;
    if (message.PreKeyID()) {
      Result<std::optional<record::PreKey>> pre_key = pre_keys_.LoadPreKey(ctx, *message.PreKeyID());
      if (!pre_key) return Unexpected(pre_key.error());
      // A named but missing one-time prekey is an error, because an agreement without it would
      // give secrets other than the sender's.
      if (!*pre_key) {
        return Unexpected(Errorf("{} with ID {}", kErrNoOneTimePreKey, *message.PreKeyID()));
      }
      one_time_pre_key = (*pre_key)->KeyPair();
    }

    ratchet::ReceiverParameters parameters{
        .our_identity_key_pair = identities_.GetIdentityKeyPair(ctx),
        .our_signed_pre_key = (*signed_pre_key)->KeyPair(),
        .our_one_time_pre_key = one_time_pre_key,
        .our_ratchet_key = (*signed_pre_key)->KeyPair(),
        .their_base_key = message.BaseKey(),
        .their_identity_key = message.IdentityKey(),
    };
    Result<ratchet::SessionKeys> initial = ratchet::CalculateReceiverSession(parameters);
    if (!initial) return Unexpected(initial.error());

    // No receiver chain yet: the initiator's first message carries its ratchet
    // key, and decrypting it makes the chain.
    record::State state;
    state.SetSessionVersion(record::kCurrentSessionVersion);
    state.SetRemoteIdentityPublic(message.IdentityKey());
    state.SetLocalIdentityPublic(parameters.our_identity_key_pair.PublicKey());
    // The counterpart of the receiver chain that ProcessBundle adds: same signed prekey, same
    // initial chain key, opposite direction.
    state.SetSenderChain(parameters.our_ratchet_key, initial->chain_key);
    state.SetRootKey(initial->root_key);
    state.SetLocalRegistrationID(identities_.GetLocalRegistrationID(ctx));
    state.SetRemoteRegistrationID(message.RegistrationID());
    state.SetSenderBaseKey(message.BaseKey());

    built = std::move(state);
    // The key with ID kUnreportedPreKeyID was loaded and used in the agreement above like any
    // other. It is just not reported, so the caller does not remove it: ID 100 gives 100, 0xFFFFFF
    // gives empty.
    if (message.PreKeyID() && *message.PreKeyID() != kUnreportedPreKeyID) {
      consumed = message.PreKeyID();
    }
  }

  // Runs for a repeated message as well, and is the last step that can fail.
  if (Error err = identities_.SaveIdentity(ctx, remote_, message.IdentityKey())) {
    return Unexpected(err);
  }
  // Only now, so that every error leaves the caller's record as it was.
  if (built) {
    record.ArchiveCurrentState();
    record.SessionState() = std::move(*built);
  }
  return consumed;
}

}  // namespace rw::signal::session

/*
 * Encrypts and decrypts messages with ratcheting chain keys, splitting decryption into a planning
 * phase that can fail and an applying phase that cannot report failure. DecryptWithState fills a
 * Plan from a state it only reads, proves the message with the planned keys, and then lets Apply
 * write the plan into the state. DecryptWithRecord runs that over the current and archived states,
 * and the public operations wrap it between loading a record from the stores and storing it back.
 * An error at any step before the store call drops the loaded copy, so the ratchet progress made
 * on it is lost with it.
 */
#include "signal/session/session_cipher.h"

#include <algorithm>
#include <vector>

#include "signal/cipher/cbc.h"
#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/state/record/chain.h"

namespace rw::signal::session {

namespace {

// The Diffie-Hellman ratchet step a message with a new ratchet key causes: its
// receiving half is worked out before the MAC is checked, the sending half
// (a new key pair and a second agreement) only for a message that proved good.
struct RatchetStep {
  keys::RootKey receiving_root_key;  // the root key after the receiving half
  // The root key after both halves; like the two fields below it stays default until
  // PlanSendingChain has run.
  keys::RootKey root_key;
  ecc::ECKeyPair our_ratchet_key;
  keys::ChainKey sending_chain_key;
  // The index of the last message sent on the chain being replaced, or 0 when none was sent.
  std::uint32_t previous_counter = 0;
};

// Everything decrypting one message changes in a state, worked out without
// changing it, so that the state moves only once the MAC and the padding
// proved the message good.
struct Plan {
  // Empty when the state already has a receiving chain for the message's ratchet key.
  std::optional<RatchetStep> ratchet;
  // The message's keys were held back for it; the chain stays where it is.
  bool held_back = false;
  // The receiving chain's key after the message.
  keys::ChainKey next_chain_key;
  // Chain keys of the counters skipped on the way, oldest first; their message
  // keys are derived only when the plan is applied.
  std::vector<keys::ChainKey> skipped;
  keys::MessageKeys message_keys;
};

// Hands the error back unchanged after logging it, so the caller can log and return in one
// expression.
Error UnableWithState(Error err) {
  logger::Warning(fmt::format("Unable to decrypt message with state: {}", err));
  return err;
}

// The receiving chain key for `their_ratchet_key`: the chain's own, or that of
// a ratchet step, which `plan` then carries.
Result<keys::ChainKey> PlanChainKey(const record::State& state,
                                    const ecc::DjbECPublicKey& their_ratchet_key, Plan& plan) {
  if (std::optional<keys::ChainKey> existing = state.ReceiverChainKey(their_ratchet_key)) {
    return *existing;
  }
  if (!state.RootKey()) return Unexpected(kErrUninitializedSession);
  // Uses our present ratchet key pair, which the state still holds because nothing has been
  // applied yet.
  auto receiving = state.RootKey()->CreateChain(their_ratchet_key, state.SenderRatchetKeyPair());
  if (!receiving) return Unexpected(receiving.error());
  std::uint32_t sent = state.SenderChainKey().Index();
  plan.ratchet = RatchetStep{};
  plan.ratchet->receiving_root_key = receiving->first;
  // The index is that of the next message to send: after three messages it is 3 and the last
  // counter was 2. The zero case is separate because the unsigned subtraction would wrap.
  plan.ratchet->previous_counter = sent == 0 ? 0 : sent - 1;
  return receiving->second;
}

// The sending half of the ratchet step: our next ratchet key pair and the
// sending chain it starts.
Error PlanSendingChain(const ecc::DjbECPublicKey& their_ratchet_key, RatchetStep& step) {
  Result<ecc::ECKeyPair> our_ratchet_key = ecc::GenerateKeyPair();
  if (!our_ratchet_key) return our_ratchet_key.error();
  // Starts from the receiving half's root key, not the state's, so one step moves the root key
  // twice.
  auto sending = step.receiving_root_key.CreateChain(their_ratchet_key, *our_ratchet_key);
  if (!sending) return sending.error();
  step.root_key = sending->first;
  step.our_ratchet_key = *our_ratchet_key;
  step.sending_chain_key = sending->second;
  return {};
}

// The message keys for `counter` on `chain_key`, from the held-back keys or by
// walking the chain forward.
Error PlanMessageKeys(const record::State& state, const ecc::DjbECPublicKey& their_ratchet_key,
                      const keys::ChainKey& chain_key, std::uint32_t counter, Plan& plan) {
  // The chain has already moved past this counter and cannot go back, so only keys held back
  // earlier can open the message.
  if (counter < chain_key.Index()) {
    const record::Chain* chain = state.ReceiverChain(their_ratchet_key).first;
    if (chain) {
      auto it = std::find_if(chain->message_keys.begin(), chain->message_keys.end(),
                             [&](const keys::MessageKeys& k) { return k.index == counter; });
      if (it != chain->message_keys.end()) {
        // Leaves next_chain_key and skipped unset; Apply then only removes the used keys, which
        // makes a second delivery of the same message fail as an old counter.
        plan.held_back = true;
        plan.message_keys = *it;
        return {};
      }
    }
    // With the chain at 3 and a repeated message 1, the text reads "(index: 3, count: 1)".
    return Errorf("{} (index: {}, count: {})", kErrOldCounter, chain_key.Index(), counter);
  }
  // The difference cannot wrap, as smaller counters returned above. Checking before the walk
  // bounds the derivations and the memory a message can cause before its MAC is verified.
  if (counter - chain_key.Index() > record::kMaxMessageKeys) return kErrTooFarIntoFuture;
  keys::ChainKey at = chain_key;
  plan.skipped.reserve(counter - chain_key.Index());
  // From index 0 to counter 3 this keeps the chain keys 0, 1 and 2; the message keys then come
  // from 3, and the chain goes on at 4. When the counter equals the index nothing is skipped.
  while (at.Index() < counter) {
    plan.skipped.push_back(at);
    at = at.NextKey();
  }
  plan.message_keys = at.MessageKeys();
  plan.next_chain_key = at.NextKey();
  return {};
}

// Call it only with a completed plan, after PlanSendingChain if there is a ratchet step. It
// returns no error, so the state is not left half moved by a failure reported midway.
void Apply(record::State& state, const ecc::DjbECPublicKey& their_ratchet_key, Plan& plan) {
  if (plan.ratchet) {
    state.SetRootKey(plan.ratchet->root_key);
    // The new chain goes in before the loop below files the skipped keys under the same ratchet
    // key.
    state.AddReceiverChain(their_ratchet_key, plan.next_chain_key);
    state.SetPreviousCounter(plan.ratchet->previous_counter);
    state.SetSenderChain(plan.ratchet->our_ratchet_key, plan.ratchet->sending_chain_key);
  } else if (plan.held_back) {
    state.RemoveMessageKeys(their_ratchet_key, plan.message_keys.index);
  } else {
    state.SetReceiverChainKey(their_ratchet_key, plan.next_chain_key);
  }
  // Empty for held-back keys, because PlanMessageKeys returns before it walks the chain.
  for (const keys::ChainKey& skipped : plan.skipped) {
    state.SetMessageKeys(their_ratchet_key, skipped.MessageKeys());
  }
  // A message that decrypted shows the peer has the session, so Encrypt can stop wrapping messages
  // as prekey messages.
  state.ClearUnackPreKeyMessage();
}

}  // namespace

// The order matters: plan, verify the MAC, decrypt, complete the ratchet step, apply. Each return
// before Apply leaves the state untouched, which lets DecryptWithRecord try the same message on
// several states.
Result<Decrypted> Cipher::DecryptWithState(record::State& state,
                                           const protocol::SignalMessage& message) {
  if (!state.HasSenderChain()) return Unexpected(UnableWithState(kErrUninitializedSession));
  if (message.MessageVersion() != state.SessionVersion()) {
    return Unexpected(UnableWithState(kErrWrongMessageVersion));
  }

  const ecc::DjbECPublicKey& their_ratchet_key = message.SenderRatchetKey();
  Plan plan;
  Result<keys::ChainKey> chain_key = PlanChainKey(state, their_ratchet_key, plan);
  if (!chain_key) {
    return Unexpected(Errorf("failed to get or create chain key: {}", chain_key.error()));
  }
  if (Error err = PlanMessageKeys(state, their_ratchet_key, *chain_key, message.Counter(), plan)) {
    return Unexpected(Errorf("failed to get or create message keys: {}", err));
  }
  // The MAC key comes from the plan, so a message tried on the wrong state normally fails here,
  // after a tentative receiving half that is simply discarded.
  if (Error err = message.VerifyMac(state.RemoteIdentityPublic().value_or(identity::Key()),
                                    state.LocalIdentityPublic().value_or(identity::Key()),
                                    plan.message_keys.mac_key)) {
    return Unexpected(Errorf("failed to verify ciphertext MAC: {}", err));
  }
  Result<Bytes> plaintext = cipher::DecryptCbc(plan.message_keys.iv, plan.message_keys.cipher_key,
                                               message.Ciphertext());
  if (!plaintext) {
    logger::Warning(fmt::format("Unable to get plain text from ciphertext: {}", plaintext.error()));
    return Unexpected(plaintext.error());
  }

  // Generating a key pair can still fail, so this runs before Apply even though the plaintext is
  // already known.
  if (plan.ratchet) {
    if (Error err = PlanSendingChain(their_ratchet_key, *plan.ratchet)) {
      return Unexpected(Errorf("failed to get or create chain key: {}", err));
    }
  }
  Apply(state, their_ratchet_key, plan);
  return Decrypted{std::move(*plaintext), plan.message_keys};
}

Result<Decrypted> Cipher::DecryptWithRecord(record::Session& record,
                                            const protocol::SignalMessage& message) {
  Result<Decrypted> current = DecryptWithState(record.SessionState(), message);
  // An old counter means this state has the message's chain and has already passed that point, so
  // other states are not tried. Is() finds the error inside the wrapping text added by
  // DecryptWithState.
  if (current || current.error().Is(kErrOldCounter)) return current;
  logger::Warning(fmt::format("Failed to decrypt message with current state: {}", current.error()));

  std::vector<record::State>& previous = record.PreviousSessionStates();
  for (auto it = previous.begin(); it != previous.end(); ++it) {
    Result<Decrypted> archived = DecryptWithState(*it, message);
    if (archived) {
      // Moved out before the erase, which invalidates the iterator; promotion then changes the
      // same archive, so the loop must end here.
      record::State promoted = std::move(*it);
      previous.erase(it);
      record.PromoteState(std::move(promoted));
      return archived;
    }
    if (archived.error().Is(kErrOldCounter)) return archived;
  }
  return Unexpected(kErrNoValidSessions);
}

// Trust is checked before either write, so an untrusted identity leaves both the saved identity
// and the session as they were.
Error Cipher::TrustAndStore(Ctx& ctx, const record::Session& record) {
  const identity::Key remote =
      record.SessionState().RemoteIdentityPublic().value_or(identity::Key());
  Result<bool> trusted =
      builder_.Identities().IsTrustedIdentity(ctx, builder_.RemoteAddress(), remote);
  if (!trusted) return trusted.error();
  if (!*trusted) return kErrUntrustedIdentity;
  if (Error err = builder_.Identities().SaveIdentity(ctx, builder_.RemoteAddress(), remote)) {
    return err;
  }
  return builder_.Sessions().StoreSession(ctx, builder_.RemoteAddress(), record);
}

Result<protocol::CiphertextMessage> Cipher::Encrypt(Ctx ctx, ByteView plaintext) {
  Result<record::Session> record = builder_.Sessions().LoadSession(ctx, builder_.RemoteAddress());
  if (!record) return Unexpected(record.error());
  record::State& state = record->SessionState();
  if (!state.HasSenderChain()) return Unexpected(kErrUninitializedSession);

  // A copy, so the state's chain stays put while the message is built.
  keys::ChainKey chain_key = state.SenderChainKey();
  keys::MessageKeys message_keys = chain_key.MessageKeys();
  Bytes ciphertext = cipher::EncryptCbc(message_keys.iv, message_keys.cipher_key, plaintext);
  const identity::Key local = state.LocalIdentityPublic().value_or(identity::Key());
  const identity::Key remote = state.RemoteIdentityPublic().value_or(identity::Key());
  Result<protocol::SignalMessage> message = protocol::NewSignalMessage(
      state.SessionVersion(), chain_key.Index(), state.PreviousCounter(), message_keys.mac_key,
      state.SenderRatchetKey(), ciphertext, local, remote);
  if (!message) return Unexpected(message.error());

  std::optional<protocol::CiphertextMessage> out;
  // The inner message is the same in both cases; the prekey form adds the data the peer needs to
  // build the session.
  if (state.HasUnacknowledgedPreKeyMessage()) {
    record::UnackPreKeyMessageItems items = state.UnackPreKeyMessageItems();
    Result<protocol::PreKeySignalMessage> pre_key_message = protocol::NewPreKeySignalMessage(
        state.SessionVersion(), state.LocalRegistrationID(), items.pre_key_id,
        items.signed_pre_key_id, items.base_key, local, *message);
    if (!pre_key_message) return Unexpected(pre_key_message.error());
    out.emplace(std::move(*pre_key_message));
  } else {
    out.emplace(std::move(*message));
  }

  // Advanced before storing, so the next Encrypt loads a fresh chain key and message keys are not
  // used twice. The message is returned only if the store succeeded.
  state.SetSenderChainKey(chain_key.NextKey());
  if (Error err = TrustAndStore(ctx, *record)) return Unexpected(err);
  return std::move(*out);
}

Result<Decrypted> Cipher::DecryptAndGetKey(Ctx ctx, const protocol::SignalMessage& message) {
  // Asked separately because loading also succeeds when nothing is stored, which
  // DecryptMessageReturnKey relies on for a first message.
  Result<bool> contains = builder_.Sessions().ContainsSession(ctx, builder_.RemoteAddress());
  if (!contains) return Unexpected(contains.error());
  if (!*contains) {
    return Unexpected(Errorf("{} {}", kErrNoSessionForUser, builder_.RemoteAddress().String()));
  }
  Result<record::Session> record = builder_.Sessions().LoadSession(ctx, builder_.RemoteAddress());
  if (!record) return Unexpected(record.error());
  Result<Decrypted> decrypted = DecryptWithRecord(*record, message);
  if (!decrypted) return decrypted;
  if (Error err = TrustAndStore(ctx, *record)) return Unexpected(err);
  return decrypted;
}

Result<Decrypted> Cipher::DecryptMessageReturnKey(Ctx ctx,
                                                  const protocol::PreKeySignalMessage& message) {
  Result<record::Session> record = builder_.Sessions().LoadSession(ctx, builder_.RemoteAddress());
  if (!record) return Unexpected(record.error());
  // Changes the loaded record and reports the one-time prekey used, if any; repeats of a first
  // message find their session already built.
  Result<std::optional<std::uint32_t>> consumed = builder_.Process(ctx, *record, message);
  if (!consumed) return Unexpected(consumed.error());
  Result<Decrypted> decrypted = DecryptWithRecord(*record, message.WhisperMessage());
  if (!decrypted) return decrypted;
  // Stored before the prekey is removed: if storing fails, the prekey is still there and the
  // message can be processed again.
  if (Error err = builder_.Sessions().StoreSession(ctx, builder_.RemoteAddress(), *record)) {
    return Unexpected(err);
  }
  // Tests whether an id is present, not its value, so an id of 0 would be removed too.
  if (*consumed) {
    if (Error err = builder_.PreKeys().RemovePreKey(ctx, **consumed)) return Unexpected(err);
  }
  return decrypted;
}

}  // namespace rw::signal::session

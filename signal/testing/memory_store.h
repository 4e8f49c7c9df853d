/*
 * Implements the whole protocol store on ordered maps, so that a test can run both sides of a
 * conversation in one process. Sessions and sender keys each have two maps, one of live objects
 * and one of serialized bytes; the flag given at construction picks the map that StoreSession and
 * StoreSenderKey write, while loads look among the objects first and then the bytes. Prekeys and
 * identities are kept as objects in either mode. The public counters and the removal list record
 * calls as they happen, and callers may reset them between steps.
 */
#ifndef RW_SIGNAL_TESTING_MEMORY_STORE_H_
#define RW_SIGNAL_TESTING_MEMORY_STORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signal/ecc/djb_ec_key.h"
#include "signal/groups/sender_key_record.h"
#include "signal/keys/identity.h"
#include "signal/state/record/prekey_record.h"
#include "signal/state/record/session_record.h"
#include "signal/state/store/signal_protocol_store.h"

namespace rw::signal::store {

// Everything the Signal library stores, in memory: one party of a test, a
// benchmark or a fuzz target. Identities are trusted on first use, as the
// device store does. Records are kept in their stored form unless
// `keep_objects` is set, so that every load and store goes through the JSON
// forms as it does in the device store. Not thread-safe.
class MemoryStore final : public SignalProtocol {
 public:
  explicit MemoryStore(identity::KeyPair identity, std::uint32_t registration_id,
                       bool keep_objects = false)
      : identity_(std::move(identity)),
        registration_id_(registration_id),
        keep_objects_(keep_objects) {}

  // When set, every identity is reported as not trusted.
  bool distrust_all = false;
  // Counts of writes, for tests that check that nothing was written.
  int session_writes = 0;
  int sender_key_writes = 0;
  // IDs in the order RemovePreKey was called, including repeats and IDs that were not stored.
  std::vector<std::uint32_t> removed_pre_keys;

  // --- IdentityKey ---
  identity::KeyPair GetIdentityKeyPair(Ctx) override { return identity_; }
  std::uint32_t GetLocalRegistrationID(Ctx) override { return registration_id_; }
  Result<bool> IsTrustedIdentity(Ctx, const protocol::SignalAddress& address,
                                 const identity::Key& key) override {
    // Comes before the lookup, so even an identity saved earlier is refused while the flag is set.
    if (distrust_all) return false;
    auto it = identities_.find(address.String());
    // An unknown address counts as trusted, but nothing is saved here; the key is pinned only once
    // SaveIdentity runs, after which a different key gives false.
    return it == identities_.end() || it->second == key;
  }
  Error SaveIdentity(Ctx, const protocol::SignalAddress& address,
                     const identity::Key& key) override {
    // Replaces an earlier key without comparing, so a changed identity is accepted from then on.
    identities_[address.String()] = key;
    return {};
  }
  std::optional<identity::Key> Identity(const protocol::SignalAddress& address) const {
    auto it = identities_.find(address.String());
    if (it == identities_.end()) return std::nullopt;
    return it->second;
  }

  // --- PreKey ---
  Result<std::optional<record::PreKey>> LoadPreKey(Ctx, std::uint32_t id) override {
    auto it = pre_keys_.find(id);
    // The empty optional is built explicitly so that absence is a successful result and not an
    // error.
    if (it == pre_keys_.end()) return std::optional<record::PreKey>();
    return std::optional<record::PreKey>(it->second);
  }
  Error RemovePreKey(Ctx, std::uint32_t id) override {
    removed_pre_keys.push_back(id);
    pre_keys_.erase(id);
    return {};
  }
  Result<bool> ContainsPreKey(Ctx, std::uint32_t id) override { return pre_keys_.count(id) > 0; }
  Error StorePreKey(Ctx, std::uint32_t id, const record::PreKey& record) override {
    pre_keys_.insert_or_assign(id, record);
    return {};
  }

  // --- SignedPreKey ---
  Result<std::optional<record::SignedPreKey>> LoadSignedPreKey(Ctx, std::uint32_t id) override {
    auto it = signed_pre_keys_.find(id);
    if (it == signed_pre_keys_.end()) return std::optional<record::SignedPreKey>();
    return std::optional<record::SignedPreKey>(it->second);
  }
  Result<std::vector<record::SignedPreKey>> LoadSignedPreKeys(Ctx) override {
    std::vector<record::SignedPreKey> out;
    // Map order makes the list ascend by ID, whatever order the keys were stored in.
    for (const auto& [id, key] : signed_pre_keys_) out.push_back(key);
    return out;
  }
  Result<bool> ContainsSignedPreKey(Ctx, std::uint32_t id) override {
    return signed_pre_keys_.count(id) > 0;
  }
  Error StoreSignedPreKey(Ctx, std::uint32_t id, const record::SignedPreKey& record) override {
    signed_pre_keys_.insert_or_assign(id, record);
    return {};
  }
  Error RemoveSignedPreKey(Ctx, std::uint32_t id) override {
    signed_pre_keys_.erase(id);
    return {};
  }

  // --- Session ---
  Result<record::Session> LoadSession(Ctx, const protocol::SignalAddress& address) override {
    std::string key = address.String();
    // Returns a copy, so changes by the caller reach the store only through StoreSession.
    if (auto it = session_objects_.find(key); it != session_objects_.end()) return it->second;
    if (auto it = session_bytes_.find(key); it != session_bytes_.end()) {
      // The bytes are parsed again on each load, and an error from parsing goes to the caller
      // instead of falling through to the empty record.
      return record::NewSessionFromBytes(it->second);
    }
    return record::Session();
  }
  Error StoreSession(Ctx, const protocol::SignalAddress& address,
                     const record::Session& record) override {
    ++session_writes;
    if (keep_objects_) {
      session_objects_.insert_or_assign(address.String(), record);
    } else {
      session_bytes_.insert_or_assign(address.String(), record.Serialize());
    }
    return {};
  }
  Result<bool> ContainsSession(Ctx, const protocol::SignalAddress& address) override {
    std::string key = address.String();
    return session_objects_.count(key) > 0 || session_bytes_.count(key) > 0;
  }
  Result<std::vector<std::uint32_t>> GetSubDeviceSessions(Ctx, const std::string&) override {
    // An empty list even when sessions are stored, so this store cannot be used to enumerate a
    // name's devices.
    return std::vector<std::uint32_t>();
  }
  Error DeleteSession(Ctx, const protocol::SignalAddress& address) override {
    // Both maps are cleared, because PutSessionBytes can leave bytes beside an object; erasing
    // only the object would let the next load find those bytes.
    session_objects_.erase(address.String());
    session_bytes_.erase(address.String());
    return {};
  }
  Error DeleteAllSessions(Ctx) override {
    session_objects_.clear();
    session_bytes_.clear();
    return {};
  }
  // The stored form of a session; empty when none is stored.
  Bytes SessionBytes(const protocol::SignalAddress& address) const {
    std::string key = address.String();
    if (auto it = session_objects_.find(key); it != session_objects_.end()) {
      return it->second.Serialize();
    }
    if (auto it = session_bytes_.find(key); it != session_bytes_.end()) return it->second;
    return {};
  }
  // Plants stored bytes directly, without parsing them or raising session_writes, so malformed
  // input shows up only when the session is loaded. If the store already holds an object for the
  // address, LoadSession and SessionBytes return that object and the planted bytes stay hidden.
  void PutSessionBytes(const protocol::SignalAddress& address, Bytes stored) {
    session_bytes_.insert_or_assign(address.String(), std::move(stored));
  }

  // --- SenderKey ---
  Result<groups::SenderKeyRecord> LoadSenderKey(Ctx, const protocol::SenderKeyName& name) override {
    std::string key = SenderKeyKey(name);
    if (auto it = sender_key_objects_.find(key); it != sender_key_objects_.end()) {
      return it->second;
    }
    if (auto it = sender_key_bytes_.find(key); it != sender_key_bytes_.end()) {
      return groups::NewSenderKeyRecordFromBytes(it->second);
    }
    return groups::SenderKeyRecord();
  }
  Error StoreSenderKey(Ctx, const protocol::SenderKeyName& name,
                       const groups::SenderKeyRecord& record) override {
    ++sender_key_writes;
    if (keep_objects_) {
      sender_key_objects_.insert_or_assign(SenderKeyKey(name), record);
    } else {
      sender_key_bytes_.insert_or_assign(SenderKeyKey(name), record.Serialize());
    }
    return {};
  }
  // The stored form of a sender-key record; empty when none is stored.
  Bytes SenderKeyBytes(const protocol::SenderKeyName& name) const {
    std::string key = SenderKeyKey(name);
    if (auto it = sender_key_objects_.find(key); it != sender_key_objects_.end()) {
      return it->second.Serialize();
    }
    if (auto it = sender_key_bytes_.find(key); it != sender_key_bytes_.end()) return it->second;
    return {};
  }

 private:
  // The newline separates the two parts, so group "ab" with sender "c" and group "a" with sender
  // "bc" get different keys, which plain joining would merge.
  static std::string SenderKeyKey(const protocol::SenderKeyName& name) {
    return name.GroupID() + "\n" + name.Sender().String();
  }

  identity::KeyPair identity_;
  std::uint32_t registration_id_;
  bool keep_objects_;
  std::map<std::string, identity::Key> identities_;
  std::map<std::uint32_t, record::PreKey> pre_keys_;
  std::map<std::uint32_t, record::SignedPreKey> signed_pre_keys_;
  // Store calls fill just one map of each pair, since keep_objects_ is set in the constructor and
  // no method here changes it.
  std::map<std::string, record::Session> session_objects_;
  std::map<std::string, Bytes> session_bytes_;
  std::map<std::string, groups::SenderKeyRecord> sender_key_objects_;
  std::map<std::string, Bytes> sender_key_bytes_;
};

}  // namespace rw::signal::store

#endif  // RW_SIGNAL_TESTING_MEMORY_STORE_H_

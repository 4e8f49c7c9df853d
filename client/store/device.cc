#include "client/store/device.h"


#include "client/store/noop_store.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/groups/sender_key_record.h"

namespace rw::client::store {

namespace {

signal::ecc::ECKeyPair ToECKeyPair(const keys::KeyPair& pair) {
  return signal::ecc::ECKeyPair(signal::ecc::DjbECPublicKey(pair.pub),
                                signal::ecc::DjbECPrivateKey(pair.priv));
}

}  // namespace

void Device::SetStores(const std::shared_ptr<AllSessionSpecificStores>& stores) {
  identities = stores;
  sessions = stores;
  pre_keys = stores;
  sender_keys = stores;
  app_state_keys = stores;
  app_state = stores;
  contacts = stores;
  chat_settings = stores;
  msg_secrets = stores;
  privacy_tokens = stores;
  nct_salt = stores;
  event_buffer = stores;
}

Error Device::Save(Ctx ctx) {
  if (Error err = ctx.Err()) return err;
  if (deleted) return kErrInvalidDeletedDevice;
  if (!container) return Error::New("device has no container");
  return container->PutDevice(ctx, *this);
}

Error Device::SavePairing(Ctx ctx, PairedAccount paired) {
  auto swap_in = [this](PairedAccount& values) {
    std::swap(id, values.id);
    std::swap(lid, values.lid);
    std::swap(account, values.account);
    std::swap(platform, values.platform);
    std::swap(business_name, values.business_name);
  };
  swap_in(paired);
  if (Error err = Save(ctx)) {
    swap_in(paired);  // `paired` holds the old values now
    return err;
  }
  return {};
}

Error Device::Delete(Ctx ctx) {
  if (Error err = ctx.Err()) return err;
  if (deleted) return {};
  if (!container) return Error::New("device has no container");
  if (Error err = container->DeleteDevice(ctx, *this)) return err;
  id.reset();
  lid = JID{};
  deleted = true;
  SetStores(std::make_shared<NoopStore>(kErrInvalidDeletedDevice));
  return {};
}

Result<JID> Device::GetAltJID(Ctx ctx, const JID& jid) {
  if (jid.server == kPhoneServer) return lids->GetLIDForPN(ctx, jid);
  if (jid.server == kLidServer) return lids->GetPNForLID(ctx, jid);
  return JID{};
}

// --- identity ---

signal::identity::KeyPair Device::GetIdentityKeyPair(Ctx) {
  return signal::identity::KeyPair(
      signal::identity::Key(signal::ecc::DjbECPublicKey(identity_key.pub)),
      signal::ecc::DjbECPrivateKey(identity_key.priv));
}

std::uint32_t Device::GetLocalRegistrationID(Ctx) { return registration_id; }

Error Device::SaveIdentity(Ctx ctx, const signal::protocol::SignalAddress& address,
                           const signal::identity::Key& key) {
  std::string addr = address.String();
  if (Error err = identities->PutIdentity(ctx, addr, key.PublicKey().PublicKey())) {
    return Errorf("failed to save identity of {}: {}", addr, err);
  }
  return {};
}

Result<bool> Device::IsTrustedIdentity(Ctx ctx, const signal::protocol::SignalAddress& address,
                                       const signal::identity::Key& key) {
  std::string addr = address.String();
  Result<bool> trusted = identities->IsTrustedIdentity(ctx, addr, key.PublicKey().PublicKey());
  if (!trusted) {
    return Unexpected(Errorf("failed to check if {}'s identity is trusted: {}", addr, trusted.error()));
  }
  return trusted;
}

// --- prekeys ---

Result<std::optional<signal::record::PreKey>> Device::LoadPreKey(Ctx ctx, std::uint32_t id) {
  Result<std::optional<keys::PreKey>> key = pre_keys->GetPreKey(ctx, id);
  if (!key) return Unexpected(Errorf("failed to load prekey {}: {}", id, key.error()));
  if (!*key) return std::optional<signal::record::PreKey>();
  return std::optional<signal::record::PreKey>(
      signal::record::PreKey((*key)->key_id, ToECKeyPair(**key)));
}

Error Device::RemovePreKey(Ctx ctx, std::uint32_t id) {
  if (Error err = pre_keys->RemovePreKey(ctx, id)) {
    return Errorf("failed to remove prekey {}: {}", id, err);
  }
  return {};
}

Result<bool> Device::ContainsPreKey(Ctx, std::uint32_t) { return Unexpected(kErrNotSupportedByDevice); }

Error Device::StorePreKey(Ctx, std::uint32_t, const signal::record::PreKey&) {
  return kErrNotSupportedByDevice;
}

Result<std::optional<signal::record::SignedPreKey>> Device::LoadSignedPreKey(Ctx, std::uint32_t id) {
  if (signed_pre_key.key_id != id) return std::optional<signal::record::SignedPreKey>();
  return std::optional<signal::record::SignedPreKey>(signal::record::SignedPreKey(
      id, 0, ToECKeyPair(signed_pre_key), signed_pre_key.signature.value_or(keys::Signature{})));
}

Result<std::vector<signal::record::SignedPreKey>> Device::LoadSignedPreKeys(Ctx) {
  return Unexpected(kErrNotSupportedByDevice);
}
Result<bool> Device::ContainsSignedPreKey(Ctx, std::uint32_t) {
  return Unexpected(kErrNotSupportedByDevice);
}
Error Device::StoreSignedPreKey(Ctx, std::uint32_t, const signal::record::SignedPreKey&) {
  return kErrNotSupportedByDevice;
}
Error Device::RemoveSignedPreKey(Ctx, std::uint32_t) { return kErrNotSupportedByDevice; }

// --- sessions ---

std::shared_ptr<Device::SessionBatch> Device::BatchOf(const Ctx& ctx) const {
  // The batch is keyed by the device, so a context carrying another device's
  // batch never answers for this one.
  return std::static_pointer_cast<SessionBatch>(ctx.Value(this));
}

Result<signal::record::Session> Device::LoadSession(Ctx ctx,
                                                    const signal::protocol::SignalAddress& address) {
  std::string addr = address.String();
  if (auto batch = BatchOf(ctx)) {
    auto it = batch->entries.find(addr);
    if (it != batch->entries.end()) return it->second.record;
  }
  std::optional<Result<signal::record::Session>> parsed;
  if (auto* iterator = dynamic_cast<SessionIterator*>(sessions.get())) {
    Result<bool> found = iterator->IterateSession(ctx, addr, [&](ByteView data) {
      parsed = signal::record::NewSessionFromBytes(data);
      return Error();
    });
    if (!found) return Unexpected(Errorf("failed to load session with {}: {}", addr, found.error()));
  } else {
    Result<std::optional<Bytes>> data = sessions->GetSession(ctx, addr);
    if (!data) return Unexpected(Errorf("failed to load session with {}: {}", addr, data.error()));
    if (*data) parsed = signal::record::NewSessionFromBytes(**data);
  }
  if (!parsed) return signal::record::Session();
  if (!*parsed) {
    return Unexpected(Errorf("failed to deserialize session with {}: {}", addr, parsed->error()));
  }
  return std::move(**parsed);
}

Error Device::StoreSession(Ctx ctx, const signal::protocol::SignalAddress& address,
                           const signal::record::Session& record) {
  std::string addr = address.String();
  if (auto batch = BatchOf(ctx)) {
    batch->entries[addr] = BatchEntry{record, true, true};
    return {};
  }
  Bytes data = record.Serialize();
  if (Error err = sessions->PutSession(ctx, addr, data)) {
    return Errorf("failed to store session with {}: {}", addr, err);
  }
  return {};
}

Result<bool> Device::ContainsSession(Ctx ctx, const signal::protocol::SignalAddress& address) {
  std::string addr = address.String();
  if (auto batch = BatchOf(ctx)) {
    auto it = batch->entries.find(addr);
    if (it != batch->entries.end()) return it->second.found;
  }
  Result<bool> has = sessions->HasSession(ctx, addr);
  if (!has) {
    return Unexpected(Errorf("failed to check if store has session for {}: {}", addr, has.error()));
  }
  return has;
}

Result<std::vector<std::uint32_t>> Device::GetSubDeviceSessions(Ctx, const std::string&) {
  return Unexpected(kErrNotSupportedByDevice);
}
Error Device::DeleteSession(Ctx, const signal::protocol::SignalAddress&) {
  return kErrNotSupportedByDevice;
}
Error Device::DeleteAllSessions(Ctx) { return kErrNotSupportedByDevice; }

// --- sender keys ---

Error Device::StoreSenderKeyBytes(Ctx ctx, const signal::protocol::SenderKeyName& name,
                                  ByteView record) {
  std::string sender = name.Sender().String();
  if (Error err = sender_keys->PutSenderKey(ctx, name.GroupID(), sender, record)) {
    return Errorf("failed to store sender key from {} for {}: {}", sender, name.GroupID(), err);
  }
  return {};
}

Result<std::optional<Bytes>> Device::LoadSenderKeyBytes(Ctx ctx,
                                                        const signal::protocol::SenderKeyName& name) {
  std::string sender = name.Sender().String();
  Result<std::optional<Bytes>> record = sender_keys->GetSenderKey(ctx, name.GroupID(), sender);
  if (!record) {
    return Unexpected(
        Errorf("failed to load sender key from {} for {}: {}", sender, name.GroupID(), record.error()));
  }
  return record;
}

Result<signal::groups::SenderKeyRecord> Device::LoadSenderKey(
    Ctx ctx, const signal::protocol::SenderKeyName& name) {
  Result<std::optional<Bytes>> stored = LoadSenderKeyBytes(ctx, name);
  if (!stored) return Unexpected(stored.error());
  if (!*stored) return signal::groups::SenderKeyRecord();
  Result<signal::groups::SenderKeyRecord> record =
      signal::groups::NewSenderKeyRecordFromBytes(**stored);
  if (!record) {
    return Unexpected(Errorf("failed to deserialize sender key from {} for {}: {}",
                             name.Sender().String(), name.GroupID(), record.error()));
  }
  return record;
}

Error Device::StoreSenderKey(Ctx ctx, const signal::protocol::SenderKeyName& name,
                             const signal::groups::SenderKeyRecord& record) {
  return StoreSenderKeyBytes(ctx, name, record.Serialize());
}

Result<std::pair<std::map<std::string, bool>, Ctx>> Device::WithCachedSessions(
    Ctx ctx, std::span<const signal::protocol::SignalAddress> addresses) {
  std::map<std::string, bool> exists;
  if (addresses.empty()) return std::pair{std::move(exists), ctx};
  auto batch = std::make_shared<SessionBatch>();
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& address : addresses) {
    std::string addr = address.String();
    batch->entries.emplace(addr, BatchEntry{});
    exists[addr] = false;
    texts.push_back(std::move(addr));
  }
  auto take = [&](std::string_view address, ByteView data) {
    std::string addr(address);
    Result<signal::record::Session> record = signal::record::NewSessionFromBytes(data);
    if (!record) {
      log->Errorf("Failed to deserialize session {}: {}", addr, record.error());
      batch->entries.erase(addr);
      exists.erase(addr);
      return;
    }
    batch->entries[addr] = BatchEntry{std::move(*record), true, false};
    exists[addr] = true;
  };
  if (auto* iterator = dynamic_cast<SessionIterator*>(sessions.get())) {
    Error err = iterator->IterateSessions(ctx, texts, [&](std::string_view address, ByteView data) {
      take(address, data);
      return Error();
    });
    if (err) return Unexpected(Errorf("failed to prefetch sessions: {}", err));
  } else {
    Result<std::map<std::string, std::optional<Bytes>>> stored = sessions->GetManySessions(ctx, texts);
    if (!stored) return Unexpected(Errorf("failed to prefetch sessions: {}", stored.error()));
    for (const auto& [address, data] : *stored) {
      if (data) take(address, *data);
    }
  }
  return std::pair{std::move(exists), ctx.WithValue(this, batch)};
}

Error Device::PutCachedSessions(Ctx ctx) {
  auto batch = BatchOf(ctx);
  if (!batch) return {};
  std::map<std::string, Bytes> dirty;
  for (const auto& [address, entry] : batch->entries) {
    if (entry.dirty) dirty.emplace(address, entry.record.Serialize());
  }
  if (!dirty.empty()) {
    if (Error err = sessions->PutManySessions(ctx, dirty)) {
      return Errorf("failed to store cached sessions: {}", err);
    }
  }
  batch->entries.clear();
  return {};
}

}  // namespace rw::client::store

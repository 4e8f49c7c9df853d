/*
 * Turns a collection's snapshot and patches into decoded mutations and keeps its stored hash and
 * record MACs in step. DecodePatches takes each snapshot or patch through the same stages: update
 * a copy of the hash, check the MACs if asked, decrypt the records, write to the store, and only
 * then publish the new state. Records and mutations are matched by position, so links computed
 * from the one serve for the other. Prepared keys are shared between calls through a cache under a
 * mutex, while a Decoder lasts for one call. ProcessRecovery instead replaces a stored collection
 * with records that arrive already decrypted.
 */
#include "client/appstate/processor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "client/appstate/errors.h"
#include "client/appstate/internal/crypto.h"
#include "client/appstate/internal/index.h"
#include "client/appstate/lthash/lthash.h"

namespace rw::client::appstate {

namespace {

using WAWebProtobufsServerSync::SyncdMutation;
using WAWebProtobufsServerSync::SyncdPatch;
using WAWebProtobufsServerSync::SyncdRecord;
using WAWebProtobufsServerSync::SyncdSnapshot;

constexpr std::size_t kMACSize = 32;
constexpr std::size_t kIVSize = 16;
// The largest std::size_t, which no position in a vector can reach.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One record of a snapshot or patch with its operation (a snapshot's records
// are all SETs).
struct RecordRef {
  Operation operation;
  // Borrowed from the snapshot or patch message. The views below point into that message too, so
  // it must outlive them and stay unchanged.
  const SyncdRecord* record;

  ByteView KeyID() const { return AsBytes(record->keyid().id()); }
  ByteView IndexMAC() const { return AsBytes(record->index().blob()); }
  ByteView ValueBlob() const { return AsBytes(record->value().blob()); }
  // REQUIRES: ValueBlob().size() >= kMACSize.
  ByteView ValueMAC() const { return ValueBlob().last(kMACSize); }
};

std::vector<RecordRef> RecordsOf(const SyncdPatch& patch) {
  std::vector<RecordRef> out;
  out.reserve(static_cast<std::size_t>(patch.mutations_size()));
  for (const SyncdMutation& m : patch.mutations()) {
    // Anything that is not REMOVE counts as a SET. The pointer refers to the record inside
    // `patch`, not to a copy.
    out.push_back({m.operation() == SyncdMutation::REMOVE ? Operation::kRemove : Operation::kSet,
                   &m.record()});
  }
  return out;
}

std::vector<RecordRef> RecordsOf(const SyncdSnapshot& snapshot) {
  std::vector<RecordRef> out;
  out.reserve(static_cast<std::size_t>(snapshot.records_size()));
  for (const SyncdRecord& r : snapshot.records()) out.push_back({Operation::kSet, &r});
  return out;
}

std::string KeyCacheKey(ByteView key_id) {
  // The padding carries no information, so distinct ids still give distinct texts: the id 01 02
  // encodes as "AQI=" and is cached under "AQI".
  std::string text = Base64Encode(key_id);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool EqualMAC(ByteView a, ByteView b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ, which a plain memcmp does not promise.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// For each position, the previous and the next position whose key is equal
// (kNone when there is none), and all positions in key order. Sorting keeps
// this O(n log n): a snapshot or an external patch can hold tens of thousands
// of records.
struct SameKeyLinks {
  std::vector<std::size_t> previous;
  std::vector<std::size_t> next;
  // Bytewise order of the keys (the shorter first on a tie), then position:
  // the order in which the store takes record MACs fastest.
  std::vector<std::size_t> by_key;
};

// Sorts the positions by key, after which equal keys are neighbours and one pass links them. For
// the keys B, A, B the sorted positions are 1, 0, 2, so by_key is {1, 0, 2}, previous[2] is 0,
// next[0] is 2 and the other links stay kNone. The result holds positions only and does not depend
// on `keys` afterwards.
SameKeyLinks LinkSameKeys(std::span<const ByteView> keys) {
  const std::size_t n = keys.size();
  SameKeyLinks links{std::vector<std::size_t>(n, kNone), std::vector<std::size_t>(n, kNone), {}};
  // Index MACs are HMAC outputs, so their first 8 bytes almost always decide.
  // Read big-endian and zero-padded, they order as the bytes do.
  struct Entry {
    std::uint64_t prefix;
    std::size_t position;
  };
  std::vector<Entry> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t prefix = 0;
    // A key 01 02 gives 0x0102000000000000. Padding makes 01 and 01 00 share a prefix, so an equal
    // prefix does not yet mean an equal key and the full comparison has to follow.
    for (std::size_t b = 0; b < 8; ++b) prefix = prefix << 8 | (b < keys[i].size() ? keys[i][b] : 0);
    order[i] = {prefix, i};
  }
  auto full = [&](std::size_t i) { return AsString(keys[i]); };
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (int c = full(a.position).compare(full(b.position)); c != 0) return c < 0;
    // std::sort is not stable, so the position must decide between equal keys. The links below
    // rely on it: of two neighbours with the same key, the first is the earlier record.
    return a.position < b.position;
  });
  links.by_key.resize(n);
  for (std::size_t k = 0; k < n; ++k) links.by_key[k] = order[k].position;
  for (std::size_t k = 1; k < n; ++k) {
    std::size_t before = order[k - 1].position;
    std::size_t at = order[k].position;
    if (order[k - 1].prefix == order[k].prefix && full(before) == full(at)) {
      links.previous[at] = before;
      links.next[before] = at;
    }
  }
  return links;
}

// "[a b c]": how a list of errors prints in logs.
std::string ListText(const std::vector<Error>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += errors[i].Text();
  }
  out.push_back(']');
  return out;
}

}  // namespace

// The per-call state of DecodePatches: the cipher context, a plaintext buffer
// and the keys of the last key id used (a collection's records normally share
// one key, so the cache is asked once instead of once per record).
class Processor::Decoder {
 public:
  // Keeps `name` as a view, so the string behind it must outlive the decoder; DecodePatches passes
  // the name of its own list argument.
  Decoder(Processor& processor, Ctx ctx, std::string_view name, bool validate)
      : processor_(processor), ctx_(std::move(ctx)), name_(name), validate_(validate) {}

  Result<std::shared_ptr<const internal::PreparedKeys>> Keys(ByteView key_id) {
    // last_keys_ is tested first because before the first success last_key_id_ is empty and would
    // match an empty id. A failed lookup leaves both members as they were, so the last good pair
    // stays usable.
    if (last_keys_ && AsString(key_id) == last_key_id_) return last_keys_;
    auto keys = processor_.GetPreparedKeys(ctx_, key_id);
    if (!keys.has_value()) return keys;
    last_key_id_.assign(AsString(key_id));
    last_keys_ = *keys;
    return keys;
  }

  // The keys of `key_id`, once the snapshot MAC of `state` (which carries the
  // new version) under them equals `want`.
  Result<std::shared_ptr<const internal::PreparedKeys>> VerifySnapshotMAC(
      ByteView key_id, const HashState& state, ByteView want) {
    auto keys = Keys(key_id);
    if (!keys.has_value()) {
      return Unexpected(Errorf("failed to get key {} to verify patch v{} MACs: {}",
                               HexEncodeUpper(key_id), state.version, keys.error()));
    }
    // The MAC covers the hash together with the version and the collection name, so `state` must
    // have its new version and its updated hash by now. In DecodePatches, UpdateHash has run just
    // before.
    if (!EqualMAC(internal::SnapshotMAC(**keys, state.hash, state.version, name_), want)) {
      return Unexpected(
          Errorf("failed to verify patch v{}: {}", state.version, kErrMismatchingLTHash));
    }
    return keys;
  }

  // The hash update of one snapshot or patch. `state` already carries the new
  // version. For a patch (`patch_links` set) the value MAC that a mutation
  // replaces comes from the same patch or from the store; a snapshot has none.
  Error UpdateHash(HashState& state, std::span<const RecordRef> records,
                   const SameKeyLinks* patch_links, std::vector<Error>& warnings) {
    // Both lists are views: `added` into the message, `removed` into the message or into `stored`.
    // They are gathered first and applied in one step at the end, so an early return leaves
    // state.hash as it was.
    std::vector<ByteView> added;
    added.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      ByteView blob = records[i].ValueBlob();
      // Each blob is measured before any ValueMAC() call, since taking the last 32 bytes of a
      // shorter span is undefined. The patch MAC in DecodePatches relies on this check as well.
      if (blob.size() < kMACSize) {
        return Errorf("mutation #{}: {} ({} bytes)", i + 1, kErrValueBlobTooShort, blob.size());
      }
      if (records[i].operation == Operation::kSet) added.push_back(records[i].ValueMAC());
    }
    std::vector<ByteView> removed;
    std::vector<Bytes> stored;  // owns the value MACs read from the store
    if (patch_links != nullptr) {
      // At most one MAC is stored per record, so this capacity is enough and the elements never
      // move while `removed` holds views of them.
      stored.reserve(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        std::size_t before = patch_links->previous[i];
        // An earlier record of the same patch wins over the store, which still shows the
        // collection before the patch. If the store has O for an index and the patch sets A and
        // then B, the first SET subtracts O and the second A; both A and B are added, and the net
        // change is B - O.
        if (before != kNone) {
          // After a SET its value MAC is what this record replaces. After a REMOVE nothing is left
          // to subtract: a new SET just adds its own, and a second REMOVE gets a warning.
          if (records[before].operation == Operation::kSet) {
            removed.push_back(records[before].ValueMAC());
          } else if (records[i].operation == Operation::kRemove) {
            warnings.push_back(MissingPrevious(records[i]));
          }
          continue;
        }
        auto previous = processor_.device_->app_state->GetAppStateMutationMAC(
            ctx_, name_, records[i].IndexMAC());
        if (!previous.has_value()) {
          return Errorf("failed to get value MAC of previous SET operation: {}", previous.error());
        }
        // An absent entry is normal for a SET, which then creates the record. For a REMOVE it is
        // only a warning; with validation on, the snapshot MAC check shows whether the resulting
        // hash still agrees.
        if (previous->has_value()) {
          removed.push_back(stored.emplace_back(std::move(**previous)));
        } else if (records[i].operation == Operation::kRemove) {
          warnings.push_back(MissingPrevious(records[i]));
        }
      }
    }
    lthash::WAPatchIntegrity().SubtractThenAdd(state.hash, removed, added);
    return {};
  }

  // Decodes records [0, n) of one snapshot or patch into `out`, numbering them
  // from 1 in errors.
  Error DecodeRecords(std::span<const RecordRef> records, std::uint64_t patch_version,
                      std::vector<Mutation>& out) {
    out.reserve(out.size() + records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      Mutation& mutation = out.emplace_back();
      if (Error err = DecodeRecord(records[i], i + 1, patch_version, mutation)) {
        // Drops the half-filled element, so `out` holds only mutations that were decoded
        // completely.
        out.pop_back();
        return err;
      }
    }
    return {};
  }

 private:
  static Error MissingPrevious(const RecordRef& record) {
    return Errorf("{} for {}", kErrMissingPreviousSetValueOperation,
                  HexEncodeUpper(record.IndexMAC()));
  }

  Error DecodeRecord(const RecordRef& record, std::size_t position, std::uint64_t patch_version,
                     Mutation& out) {
    ByteView key_id = record.KeyID();
    auto keys = Keys(key_id);
    if (!keys.has_value()) {
      return Errorf("failed to get key {} to decode mutation: {}", HexEncodeUpper(key_id),
                    keys.error());
    }
    const internal::PreparedKeys& k = **keys;

    // IV (16) ‖ ciphertext ‖ value MAC (32)
    ByteView blob = record.ValueBlob();
    // DecodePatches has already had UpdateHash refuse such blobs. The test here keeps first() and
    // last() below within range without relying on that.
    if (blob.size() < kMACSize) {
      return Errorf("failed to verify mutation #{}: {} ({} bytes)", position, kErrValueBlobTooShort,
                    blob.size());
    }
    ByteView content = blob.first(blob.size() - kMACSize);
    ByteView value_mac = blob.last(kMACSize);
    if (validate_) {
      // Covers the operation, the key id, and the IV with the ciphertext. It is checked before
      // decryption, so when validating, a blob that does not match is not decrypted at all.
      MAC want = internal::ContentMAC(k, static_cast<int>(record.operation), key_id, content);
      if (!EqualMAC(want, value_mac)) {
        return Errorf("failed to verify mutation #{}: {}", position, kErrMismatchingContentMAC);
      }
    }
    // The IV can only be split off when 16 bytes are there: a blob of exactly 32 bytes is all
    // value MAC, leaves an empty content and ends in kErrInvalidIV.
    Error err = content.size() < kIVSize
                    ? kErrInvalidIV
                    : cbc_.Decrypt(k.keys.value_encryption, content.first(kIVSize),
                                   content.subspan(kIVSize), plaintext_);
    if (err) return Errorf("failed to decrypt mutation #{}: {}", position, err);

    WAWebProtobufSyncAction::SyncActionData& data = data_;
    // ParseFromArray clears the message first, so nothing of the previous record stays in data_
    // although it is reused.
    if (!data.ParseFromArray(plaintext_.data(), static_cast<int>(plaintext_.size()))) {
      return Errorf("failed to unmarshal mutation #{}: {}", position, kErrInvalidProtobuf);
    }
    ByteView index = AsBytes(data.index());
    // The index exists in the clear only after decryption, so its MAC cannot be checked any
    // earlier than here.
    if (validate_ && !EqualMAC(internal::IndexMAC(k, index), record.IndexMAC())) {
      return Errorf("failed to verify mutation #{}: {}", position, kErrMismatchingIndexMAC);
    }
    auto parsed_index = internal::ParseIndex(index);
    if (!parsed_index.has_value()) {
      return Errorf("failed to unmarshal index of mutation #{}: {}", position,
                    parsed_index.error());
    }
    // Checked above when validating; without, an index MAC of another length
    // still cannot be one.
    ByteView index_mac = record.IndexMAC();
    if (index_mac.size() != kMACSize) {
      return Errorf("failed to verify mutation #{}: {}", position, kErrMismatchingIndexMAC);
    }

    // `out` is written only from here on, after the last check that can fail. `index` views data_,
    // which the next record overwrites, so what is kept has to be copied or moved now.
    out.key_id.assign(key_id.begin(), key_id.end());
    out.operation = record.operation;
    // Takes the action without copying it. `out` is a fresh element, so data_ gets an empty action
    // in exchange.
    out.action.Swap(data.mutable_value());
    out.version = data.version();
    out.index = std::move(*parsed_index);
    std::memcpy(out.index_mac.data(), index_mac.data(), kMACSize);
    std::memcpy(out.value_mac.data(), value_mac.data(), kMACSize);
    out.patch_version = patch_version;
    return {};
  }

  Processor& processor_;
  Ctx ctx_;
  std::string_view name_;
  bool validate_;
  internal::CbcDecryptor cbc_;
  // Reused from record to record, so that their buffers are allocated once.
  Bytes plaintext_;
  WAWebProtobufSyncAction::SyncActionData data_;
  // Means something only while last_keys_ is set; Keys changes the two together.
  std::string last_key_id_;
  std::shared_ptr<const internal::PreparedKeys> last_keys_;
};

namespace {

// The record MACs that a snapshot or patch leaves in the store: the SETs that no
// later record of the same one replaces or removes. (A REMOVE drops the entries
// of its index collected before it; a second SET of an index replaces the
// first, whose row would otherwise collide with it under the same version.)
// They view the mutations' MACs and come in index MAC order.
std::vector<store::AppStateMutationMAC> AddedMACs(std::span<const Mutation> mutations,
                                                  const SameKeyLinks& links) {
  std::vector<store::AppStateMutationMAC> out;
  out.reserve(mutations.size());
  // REQUIRES: `links` was built from the index MACs of the same records in the same order. For SET
  // x, SET x, REMOVE y only the second SET is kept: the first has a `next`, and the last is no
  // SET.
  for (std::size_t i : links.by_key) {
    if (mutations[i].operation == Operation::kSet && links.next[i] == kNone) {
      out.push_back({mutations[i].index_mac, mutations[i].value_mac});
    }
  }
  return out;
}

std::vector<Bytes> RemovedMACs(std::span<const Mutation> mutations) {
  std::vector<Bytes> out;
  for (const Mutation& m : mutations) {
    // Lists a REMOVE even when a later SET brings the index back. That works because StoreMACs
    // deletes before it inserts, so the new entry is written after the old ones are gone.
    if (m.operation == Operation::kRemove) out.emplace_back(m.index_mac.begin(), m.index_mac.end());
  }
  return out;
}

std::vector<ByteView> IndexMACs(std::span<const RecordRef> records) {
  std::vector<ByteView> out;
  out.reserve(records.size());
  for (const RecordRef& r : records) out.push_back(r.IndexMAC());
  return out;
}

}  // namespace

Processor::Processor(std::shared_ptr<store::Device> device, std::shared_ptr<Logger> log)
    : device_(std::move(device)), log_(log ? std::move(log) : NoopLogger()) {}

Processor::~Processor() = default;

// Answers from the cache or loads, expands and caches the key. Failures and absent keys are not
// cached, so a key that reaches the store later is found by the next call. A store error is passed
// on as it is, while a key the store does not have becomes kErrKeyNotFound.
Result<std::shared_ptr<const internal::PreparedKeys>> Processor::GetPreparedKeys(Ctx ctx,
                                                                                 ByteView key_id) {
  std::string cache_key = KeyCacheKey(key_id);
  // Held across the store lookup and the expansion, so two threads asking for the same new key do
  // that work once; the second finds the entry when it gets the lock.
  std::lock_guard lock(key_cache_mutex_);
  if (auto it = key_cache_.find(cache_key); it != key_cache_.end()) return it->second;
  auto key = device_->app_state_keys->GetAppStateSyncKey(ctx, key_id);
  if (!key.has_value()) return Unexpected(key.error());
  if (!key->has_value()) return Unexpected(kErrKeyNotFound);
  auto prepared = std::make_shared<const internal::PreparedKeys>(ExpandAppStateKeys((*key)->data));
  key_cache_.emplace(std::move(cache_key), prepared);
  return prepared;
}

Result<ExpandedAppStateKeys> Processor::GetAppStateKey(Ctx ctx, ByteView key_id) {
  auto prepared = GetPreparedKeys(std::move(ctx), key_id);
  if (!prepared.has_value()) return Unexpected(prepared.error());
  return (*prepared)->keys;
}

namespace {

// The version, hash and record MACs of one snapshot or patch, in one
// transaction: a failed write leaves the store at the last fully processed
// patch, as the returned state says.
Error StoreMACs(Ctx ctx, store::Device& device, std::string_view name, const HashState& state,
                std::span<const Bytes> removed, std::span<const store::AppStateMutationMAC> added) {
  store::AppStateStore& store = *device.app_state;
  return device.event_buffer->DoDecryptionTxn(ctx, [&](Ctx tx) -> Error {
    if (Error err = store.PutAppStateVersion(tx, name, state.version, state.hash)) {
      return Errorf("failed to update app state version in the database: {}", err);
    }
    // Must come before the insert below: for REMOVE x followed by SET x in one patch, x is in both
    // `removed` and `added`, and the other order would delete the row just written.
    if (Error err = store.DeleteAppStateMutationMACs(tx, name, removed)) {
      return Errorf("failed to remove deleted mutation MACs from the database: {}", err);
    }
    if (Error err = store.PutAppStateMutationMACs(tx, name, state.version, added)) {
      return Errorf("failed to insert added mutation MACs to the database: {}", err);
    }
    return {};
  });
}

}  // namespace

// Handles the snapshot first, then the patches in order, each starting from the state the one
// before it left in `out`. On an error it returns at once with `err` set; `state` and `mutations`
// then cover the parts that were stored before it, so the caller can keep them and continue from
// that version.
DecodeResult Processor::DecodePatches(Ctx ctx, const PatchList& list, const HashState& initial,
                                      bool validate_macs) {
  DecodeResult out;
  out.state = initial;
  Decoder decoder(*this, ctx, list.name, validate_macs);

  auto log_warnings = [&](const std::vector<Error>& warnings) {
    if (!warnings.empty()) {
      log_->Warnf("Warnings while updating hash for {}: {}", list.name, ListText(warnings));
    }
  };

  if (list.snapshot != nullptr) {
    const SyncdSnapshot& snapshot = *list.snapshot;
    const std::uint64_t version = snapshot.version().version();
    std::vector<RecordRef> records = RecordsOf(snapshot);
    // Only the version is replaced. The snapshot's items are added to whatever hash `initial`
    // carries, so the result is the snapshot's own sum only when that hash starts at zero.
    HashState state = initial;
    state.version = version;
    std::vector<Error> warnings;
    // With null links nothing is looked up or subtracted; each record's value MAC is simply added.
    if (Error err = decoder.UpdateHash(state, records, nullptr, warnings)) {
      out.err = Errorf("failed to update state hash: {}", err);
      return out;
    }
    if (validate_macs) {
      auto keys = decoder.VerifySnapshotMAC(AsBytes(snapshot.keyid().id()), state,
                                            AsBytes(snapshot.mac()));
      if (!keys.has_value()) {
        log_warnings(warnings);
        out.err = Errorf("failed to verify snapshot: {}", keys.error());
        return out;
      }
    }
    std::vector<Mutation> mutations;
    if (Error err = decoder.DecodeRecords(records, version, mutations)) {
      out.err = Errorf("failed to decode snapshot of v{}: {}", version, err);
      return out;
    }
    std::vector<ByteView> index_macs = IndexMACs(records);
    // The snapshot has no REMOVEs, hence the empty list. Its links are needed only here, to keep
    // the last of several records with the same index.
    if (Error err = StoreMACs(ctx, *device_, list.name, state, {},
                              AddedMACs(mutations, LinkSameKeys(index_macs)))) {
      out.err = err;
      return out;
    }
    // `out` changes only after the store has accepted the snapshot, so the two do not drift apart.
    out.state = state;
    out.mutations = std::move(mutations);
  }

  for (const SyncdPatch& patch : list.patches) {
    const std::uint64_t version = patch.version().version();
    std::vector<RecordRef> records = RecordsOf(patch);
    std::vector<ByteView> index_macs = IndexMACs(records);
    // Computed before the hash update, which needs `previous`; AddedMACs uses `next` and by_key of
    // the same links further down.
    SameKeyLinks links = LinkSameKeys(index_macs);
    // Works on a copy, so a patch that fails at any stage leaves out.state at the last one stored.
    HashState state = out.state;
    state.version = version;
    std::vector<Error> warnings;
    if (Error err = decoder.UpdateHash(state, records, &links, warnings)) {
      log_warnings(warnings);
      out.err = Errorf("failed to update state hash: {}", err);
      return out;
    }
    if (validate_macs) {
      auto keys = decoder.VerifySnapshotMAC(AsBytes(patch.keyid().id()), state,
                                            AsBytes(patch.snapshotmac()));
      Error err;
      if (!keys.has_value()) {
        err = keys.error();
      } else {
        // The patch MAC is fed the snapshot MAC, the value MACs in record order, the version and
        // the collection name. Unlike the hash it depends on the order of the records, so this
        // sequence must stay exactly as it is.
        internal::HmacSha256::Stream mac = (*keys)->patch_mac.Start();
        mac.Update(AsBytes(patch.snapshotmac()));
        for (const RecordRef& r : records) mac.Update(r.ValueMAC());
        mac.Update(internal::BigEndian64(version));
        mac.Update(AsBytes(list.name));
        if (!EqualMAC(mac.Finish(), AsBytes(patch.patchmac()))) {
          err = Errorf("failed to verify patch v{}: {}", version, kErrMismatchingPatchMAC);
        }
      }
      if (err) {
        log_warnings(warnings);
        out.err = err;
        return out;
      }
    }
    std::vector<Mutation> mutations;
    if (Error err = decoder.DecodeRecords(records, version, mutations)) {
      out.err = err;
      return out;
    }
    if (Error err = StoreMACs(ctx, *device_, list.name, state, RemovedMACs(mutations),
                              AddedMACs(mutations, links))) {
      out.err = err;
      return out;
    }
    out.state = state;
    // The mutations may be moved only now: the entries from AddedMACs view the MACs inside them
    // and had to stay valid until StoreMACs returned.
    out.mutations.insert(out.mutations.end(), std::make_move_iterator(mutations.begin()),
                         std::make_move_iterator(mutations.end()));
    // Warnings of a stored patch go to the caller; those of a patch that fails its hash update or
    // MAC check are logged instead.
    out.warnings.insert(out.warnings.end(), warnings.begin(), warnings.end());
  }
  return out;
}

// Returns the ids the store does not have, once each and in the order they first appear. It asks
// the store directly, so no key is expanded and the cache is left alone.
std::vector<Bytes> Processor::GetMissingKeyIDs(Ctx ctx, const PatchList& list) {
  std::vector<Bytes> missing;
  std::set<std::string> checked;
  auto check = [&](const std::string& id) {
    // insert() reports whether the id is new, so a snapshot of 10,000 records under one key costs
    // one lookup, not 10,000.
    if (id.empty() || !checked.insert(KeyCacheKey(AsBytes(id))).second) return;
    auto key = device_->app_state_keys->GetAppStateSyncKey(ctx, AsBytes(id));
    if (!key.has_value()) {
      // A failed lookup does not show that the key is absent, so it is logged and the id is not
      // returned as missing.
      log_->Warnf("Error fetching key {} while checking if it's missing: {}",
                  HexEncodeUpper(AsBytes(id)), key.error());
    } else if (!key->has_value()) {
      missing.push_back(ToBytes(id));
    }
  };
  if (list.snapshot != nullptr) {
    check(list.snapshot->keyid().id());
    for (const SyncdRecord& record : list.snapshot->records()) check(record.keyid().id());
  }
  for (const SyncdPatch& patch : list.patches) check(patch.keyid().id());
  return missing;
}

// Builds the mutations first and touches the store only when each record has passed, so a bad
// record changes nothing there. The records come decrypted: the index MAC is computed from the
// plain index, while the value MAC and the collection hash are taken from the recovery after their
// lengths are checked.
Result<std::vector<Mutation>> Processor::ProcessRecovery(Ctx ctx,
                                                         const SnapshotRecovery& recovery) {
  const std::string& lthash = recovery.collectionlthash();
  // Checked up front because the memcpy further down fills the whole 128-byte hash from this
  // string.
  if (lthash.size() != lthash::kHashSize) {
    return Unexpected(Errorf("{}: {}", kErrInvalidLTHashLength, lthash.size()));
  }
  const std::string& name = recovery.collectionname();
  const std::uint64_t version = recovery.version().version();
  std::vector<Mutation> mutations;
  mutations.reserve(static_cast<std::size_t>(recovery.mutationrecords_size()));
  std::vector<ByteView> index_macs;
  for (int i = 0; i < recovery.mutationrecords_size(); ++i) {
    const auto& record = recovery.mutationrecords(i);
    ByteView key_id = AsBytes(record.keyid());
    auto keys = GetPreparedKeys(ctx, key_id);
    if (!keys.has_value()) {
      return Unexpected(Errorf("failed to get key {} for mutation #{}: {}", HexEncode(key_id),
                               i + 1, keys.error()));
    }
    ByteView index = AsBytes(record.value().index());
    auto parsed_index = internal::ParseIndex(index);
    if (!parsed_index.has_value()) {
      return Unexpected(
          Errorf("failed to unmarshal index for mutation #{}: {}", i + 1, parsed_index.error()));
    }
    if (record.mac().size() != kMACSize) {
      return Unexpected(Errorf("{} for mutation #{}: {}", kErrInvalidValueMACLength, i + 1,
                               record.mac().size()));
    }
    Mutation& m = mutations.emplace_back();
    m.key_id.assign(key_id.begin(), key_id.end());
    m.operation = Operation::kSet;
    m.action = record.value().value();
    m.version = record.value().version();
    m.index = std::move(*parsed_index);
    m.index_mac = internal::IndexMAC(**keys, index);
    std::memcpy(m.value_mac.data(), record.mac().data(), kMACSize);
    m.patch_version = version;
  }
  // A pass of its own, once `mutations` has its final size, because the views point at the MACs
  // inside its elements.
  for (const Mutation& m : mutations) index_macs.push_back(m.index_mac);

  store::AppStateStore& store = *device_->app_state;
  lthash::Hash hash;
  std::memcpy(hash.data(), lthash.data(), hash.size());
  // One transaction: the collection is replaced whole or not at all.
  Error err = device_->event_buffer->DoDecryptionTxn(ctx, [&](Ctx tx) -> Error {
    if (Error err = store.DeleteAppStateVersion(tx, name)) {
      return Errorf("failed to reset app state version in database: {}", err);
    }
    if (Error err = store.PutAppStateVersion(tx, name, version, hash)) {
      return Errorf("failed to update app state version in the database: {}", err);
    }
    // If the recovery names an index twice, the links keep only the last record for the store,
    // while the returned mutations still contain both.
    if (Error err = store.PutAppStateMutationMACs(tx, name, version,
                                                  AddedMACs(mutations, LinkSameKeys(index_macs)))) {
      return Errorf("failed to insert added mutation MACs to the database: {}", err);
    }
    return {};
  });
  if (err) return Unexpected(err);
  return mutations;
}

}  // namespace rw::client::appstate

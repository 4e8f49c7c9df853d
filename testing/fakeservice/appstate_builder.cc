/*
 * Builds the server side of app-state sync for tests: encrypted records, patches, snapshots and
 * recovery data whose MACs chain together. A key is expanded into five subkeys; each record is
 * encrypted and given an index MAC and a value MAC, the value MACs are summed into a running hash,
 * the snapshot MAC covers that hash, and the patch MAC covers the snapshot MAC. Patch advances a
 * collection's version, hash and records, while Snapshot and Recovery only read them. Faults are
 * injected at chosen points, so later steps work on the damaged value.
 */
#include "testing/fakeservice/appstate_builder.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace rw::fakeservice {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("appstate builder: ") + what);
}

Bytes HKDF(ByteView ikm, std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  Check(kdf != nullptr, "fetch HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  Check(EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1, "HKDF");
  EVP_KDF_CTX_free(ctx);
  return out;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len) !=
            nullptr,
        "HMAC");
  return Bytes(out, out + len);
}

void Append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

void AppendBE64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Keeps the length, so only the content is wrong; an empty buffer first grows to one byte and ends
// up as 0x01.
void FlipBit(Bytes& b) {
  if (b.empty()) b.push_back(0);
  b[b.size() / 2] ^= 0x01;
}

// Treats the 128 bytes as 64 little-endian 16-bit lanes and adds modulo 65536 with no carry
// between lanes. Order therefore does not matter, and subtracting an item undoes adding it: a lane
// FF FF plus 02 00 becomes 01 00, since 65537 & 0xFFFF is 1, and taking 02 00 away gives FF FF
// again.
void LTHashCombine(AppStateHash& hash, ByteView item, bool subtract) {
  Bytes expanded = HKDF(item, "WhatsApp Patch Integrity", 128);
  for (std::size_t i = 0; i < 128; i += 2) {
    unsigned a = hash[i] | hash[i + 1] << 8;
    unsigned b = expanded[i] | expanded[i + 1] << 8;
    unsigned r = (subtract ? a - b : a + b) & 0xFFFF;
    hash[i] = static_cast<std::uint8_t>(r & 0xFF);
    hash[i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}

}  // namespace

AppStateKeyMaterial ExpandAppStateKey(const AppStateKey& key) {
  Bytes m = HKDF(key.data, "WhatsApp Mutation Keys", 160);
  // Part i starts at byte 32 * i, so part 4 ends at byte 159. The return below fills the struct by
  // position, so the order of its fields decides which subkey serves which purpose.
  auto part = [&](std::size_t i) { return Bytes(m.begin() + 32 * i, m.begin() + 32 * (i + 1)); };
  return {key.id, part(0), part(1), part(2), part(3), part(4)};
}

Bytes AppStateIndexMAC(const AppStateKeyMaterial& keys, ByteView index) {
  return Hmac(EVP_sha256(), keys.index, index);
}

// The MAC covers an operation byte, the key ID, the content and a 64-bit length. That length
// counts the operation byte together with the ID, so a 6-byte ID gives 7. HMAC-SHA-512 yields 64
// bytes, of which the first 32 are kept.
Bytes AppStateValueMAC(const AppStateKeyMaterial& keys, bool remove, ByteView content) {
  Bytes message;
  message.push_back(remove ? 2 : 1);
  Append(message, keys.id);
  Append(message, content);
  AppendBE64(message, keys.id.size() + 1);
  Bytes mac = Hmac(EVP_sha512(), keys.value_mac, message);
  mac.resize(32);
  return mac;
}

Bytes AppStateSnapshotMAC(const AppStateKeyMaterial& keys, ByteView hash, std::uint64_t version,
                          std::string_view name) {
  Bytes message(hash.begin(), hash.end());
  AppendBE64(message, version);
  Append(message, AsBytes(name));
  return Hmac(EVP_sha256(), keys.snapshot_mac, message);
}

// Covers the snapshot MAC exactly as passed and the value MACs in the order given, so reordering
// mutations changes the result even where the summed hash stays the same.
Bytes AppStatePatchMAC(const AppStateKeyMaterial& keys, ByteView snapshot_mac,
                       std::span<const Bytes> value_macs, std::uint64_t version,
                       std::string_view name) {
  Bytes message(snapshot_mac.begin(), snapshot_mac.end());
  for (const Bytes& mac : value_macs) Append(message, mac);
  AppendBE64(message, version);
  Append(message, AsBytes(name));
  return Hmac(EVP_sha256(), keys.patch_mac, message);
}

void AppStateLTHashAdd(AppStateHash& hash, ByteView item) { LTHashCombine(hash, item, false); }
void AppStateLTHashSubtract(AppStateHash& hash, ByteView item) { LTHashCombine(hash, item, true); }

// The exact text goes into the index MAC, so a change in spacing or escaping would give an index a
// different MAC. Strings a and b give ["a","b"], and an empty span gives [].
std::string AppStateIndexJSON(std::span<const std::string> index) {
  std::string out = "[";
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : index[i]) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

AppStateCollection::AppStateCollection(std::string name, AppStateKey key)
    : name_(std::move(name)), key_(std::move(key)) {}

std::optional<Bytes> AppStateCollection::ValueMAC(std::span<const std::string> index) const {
  std::string json = AppStateIndexJSON(index);
  // Looks up under the collection's own key, so a record built with another key or a flipped index
  // MAC is not found.
  auto it = records_.find(AppStateIndexMAC(ExpandAppStateKey(key_), AsBytes(json)));
  if (it == records_.end()) return std::nullopt;
  return it->second.value_mac;
}

WAWebProtobufsServerSync::SyncdRecord AppStateCollection::Encrypt(
    const AppStateRecordSpec& spec, WAWebProtobufSyncAction::SyncActionData& data,
    Bytes& value_mac) {
  AppStateKeyMaterial keys = ExpandAppStateKey(spec.key ? *spec.key : key_);
  std::string index = spec.raw_index ? std::string(spec.raw_index->begin(), spec.raw_index->end())
                                     : AppStateIndexJSON(spec.index);
  data.set_index(index);
  *data.mutable_value() = spec.value;
  data.set_version(spec.version);
  std::string plaintext = spec.plaintext
                              ? std::string(spec.plaintext->begin(), spec.plaintext->end())
                              : data.SerializeAsString();

  // A fixed sequence of IVs keeps every build of the same records byte-identical.
  std::uint8_t iv[16];
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  // The counter moves on each call, so records in one collection get different IVs, and a rebuild
  // gives the same bytes only if the records come in the same order.
  std::string seed = fmt::format("appstate iv {}", iv_counter_++);
  SHA256(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size(), digest);
  std::copy(digest, digest + 16, iv);

  Bytes content(iv, iv + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Check(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.value_encryption.data(), iv) == 1,
        "AES-CBC init");
  Bytes input = ToBytes(plaintext);
  // Padding is done by hand here: 20 input bytes get 12 pad bytes, and 32 get a full block of 16.
  // A pad_byte other than the count makes invalid PKCS#7 padding under a value MAC that still
  // matches.
  if (spec.pad_byte) {
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::size_t pad = 16 - input.size() % 16;
    input.insert(input.end(), pad, *spec.pad_byte);
  }
  Bytes cipher(input.size() + 16);
  int len = 0;
  int tail = 0;
  Check(EVP_EncryptUpdate(ctx, cipher.data(), &len, input.data(), static_cast<int>(input.size())) ==
                1 &&
            EVP_EncryptFinal_ex(ctx, cipher.data() + len, &tail) == 1,
        "AES-CBC");
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<std::size_t>(len + tail));
  Append(content, cipher);

  Bytes blob;
  if (spec.value_blob) {
    blob = *spec.value_blob;
    // The blob's last 32 bytes stand as its MAC; a shorter blob is taken whole, so the hash and
    // patch MAC still have an input.
    value_mac = blob.size() >= 32 ? Bytes(blob.end() - 32, blob.end()) : blob;
  } else {
    value_mac = AppStateValueMAC(keys, spec.remove, content);
    // Flipped before it is appended and returned, so the hash and the patch MAC agree with the
    // wrong value and the fault stays in this record.
    if (spec.wrong_value_mac) FlipBit(value_mac);
    blob = content;
    Append(blob, value_mac);
  }

  Bytes index_mac = AppStateIndexMAC(keys, AsBytes(index));
  if (spec.wrong_index_mac) FlipBit(index_mac);

  WAWebProtobufsServerSync::SyncdRecord record;
  record.mutable_index()->set_blob(index_mac.data(), index_mac.size());
  record.mutable_value()->set_blob(blob.data(), blob.size());
  record.mutable_keyid()->set_id(keys.id.data(), keys.id.size());
  return record;
}

WAWebProtobufsServerSync::SyncdPatch AppStateCollection::Patch(
    std::span<const AppStateRecordSpec> records, const AppStatePatchFaults& faults) {
  WAWebProtobufsServerSync::SyncdPatch patch;
  ++version_;
  std::vector<Bytes> value_macs;
  for (const AppStateRecordSpec& spec : records) {
    WAWebProtobufSyncAction::SyncActionData data;
    Bytes value_mac;
    WAWebProtobufsServerSync::SyncdRecord record = Encrypt(spec, data, value_mac);
    Bytes index_mac = ToBytes(record.index().blob());

    // Keeps hash_ equal to the sum of the value MACs in records_: a SET on a known index takes the
    // old MAC out before adding the new one, and a REMOVE of an unknown index leaves the hash
    // alone.
    auto it = records_.find(index_mac);
    if (it != records_.end()) {
      AppStateLTHashSubtract(hash_, it->second.value_mac);
      records_.erase(it);
    }
    if (!spec.remove) {
      AppStateLTHashAdd(hash_, value_mac);
      Bytes key_id = ToBytes(record.keyid().id());
      records_[index_mac] = Stored{record, data, std::move(key_id), value_mac};
    }
    auto* mutation = patch.add_mutations();
    mutation->set_operation(spec.remove ? WAWebProtobufsServerSync::SyncdMutation::REMOVE
                                        : WAWebProtobufsServerSync::SyncdMutation::SET);
    *mutation->mutable_record() = std::move(record);
    value_macs.push_back(std::move(value_mac));
  }
  AppStateKeyMaterial keys = ExpandAppStateKey(faults.key ? *faults.key : key_);
  Bytes snapshot_mac = AppStateSnapshotMAC(keys, hash_, version_, name_);
  // Must precede the patch MAC, which then matches the damaged snapshot MAC, so the fault shows in
  // the snapshot check alone.
  if (faults.wrong_snapshot_mac) FlipBit(snapshot_mac);
  Bytes patch_mac = AppStatePatchMAC(keys, snapshot_mac, value_macs, version_, name_);
  if (faults.wrong_patch_mac) FlipBit(patch_mac);
  patch.mutable_version()->set_version(version_);
  patch.set_snapshotmac(snapshot_mac.data(), snapshot_mac.size());
  patch.set_patchmac(patch_mac.data(), patch_mac.size());
  patch.mutable_keyid()->set_id(keys.id.data(), keys.id.size());
  return patch;
}

WAWebProtobufsServerSync::SyncdSnapshot AppStateCollection::Snapshot(bool wrong_mac) const {
  WAWebProtobufsServerSync::SyncdSnapshot snapshot;
  snapshot.mutable_version()->set_version(version_);
  AppStateHash hash{};
  for (const auto& [index_mac, stored] : records_) {
    *snapshot.add_records() = stored.record;
    AppStateLTHashAdd(hash, stored.value_mac);
  }
  // The content's hash from nothing equals the collection's, whatever path led here.
  Check(hash == hash_, "snapshot hash differs from the collection's");
  AppStateKeyMaterial keys = ExpandAppStateKey(key_);
  Bytes mac = AppStateSnapshotMAC(keys, hash_, version_, name_);
  if (wrong_mac) FlipBit(mac);
  snapshot.set_mac(mac.data(), mac.size());
  snapshot.mutable_keyid()->set_id(keys.id.data(), keys.id.size());
  return snapshot;
}

// Hands out the unencrypted action data with key ID and value MAC, along with the running hash.
WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery AppStateCollection::Recovery() const {
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery;
  recovery.mutable_version()->set_version(version_);
  recovery.set_collectionname(name_);
  for (const auto& [index_mac, stored] : records_) {
    auto* record = recovery.add_mutationrecords();
    *record->mutable_value() = stored.data;
    record->set_keyid(stored.key_id.data(), stored.key_id.size());
    record->set_mac(stored.value_mac.data(), stored.value_mac.size());
  }
  recovery.set_collectionlthash(hash_.data(), hash_.size());
  return recovery;
}

WAWebProtobufsServerSync::ExternalBlobReference AppStateBlobs::Put(Bytes blob) {
  WAWebProtobufsServerSync::ExternalBlobReference reference;
  // Path and handle share one number, taken before the insertion: the first blob gets 1 in both.
  std::string path = fmt::format("/v/t62.appstate/{}.enc", blobs_.size() + 1);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  reference.set_directpath(path);
  reference.set_handle(fmt::format("handle-{}", blobs_.size() + 1));
  reference.set_filesizebytes(blob.size());
  reference.set_filesha256(digest, sizeof(digest));
  reference.set_mediakey(std::string(32, 'k'));
  blobs_[path] = std::move(blob);
  return reference;
}

Result<Bytes> AppStateBlobs::Get(
    const WAWebProtobufsServerSync::ExternalBlobReference& reference) const {
  // Only the path is looked up; the hash, size and key in the reference are not compared here.
  auto it = blobs_.find(reference.directpath());
  if (it == blobs_.end()) return Unexpected(Error::New("download failed with status code 404"));
  return it->second;
}

}  // namespace rw::fakeservice

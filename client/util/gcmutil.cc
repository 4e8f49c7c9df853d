/*
 * Seals and opens messages with AES-GCM through OpenSSL's EVP interface. Prepare picks the cipher
 * by key size and keys two contexts, one for sealing and one for opening; each later call sets
 * only a nonce on its context and runs one message through it. Sealed data is the ciphertext
 * followed by the 16-byte tag, and Open gives out plaintext only after that tag verifies. Encrypt
 * and Decrypt do the whole sequence for a single message.
 */
#include "client/util/gcmutil.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

namespace rw::client::gcmutil {

namespace {

Error OpenSSLError(std::string_view step) {
  // Takes the oldest queued error, then drops the rest so that they cannot be blamed on a later
  // call. Call it right after the failing step, on the same thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  return Errorf("{}: {}", step, buf);
}

// Sizes are in bytes; nullptr tells Prepare to reject the key.
const EVP_CIPHER* CipherForKey(std::size_t size) {
  switch (size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// EVP lengths are ints; frames are at most 16 MiB, so this only guards misuse.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - kTagSize; }

}  // namespace

struct AESGCM::State {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // Freeing a null context does nothing, so a half-built State is cleaned up correctly.
  ~State() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AESGCM::AESGCM(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// destroy it. A moved-from AESGCM has no state and must not seal or open.
AESGCM::AESGCM(AESGCM&&) noexcept = default;
AESGCM& AESGCM::operator=(AESGCM&&) noexcept = default;
AESGCM::~AESGCM() = default;

Result<AESGCM> Prepare(ByteView key) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) {
    return Unexpected(Errorf("failed to initialize AES cipher: invalid key size {}", key.size()));
  }
  // The State owns both contexts from the start, so the error return below frees them.
  auto state = std::make_unique<AESGCM::State>();
  state->enc = EVP_CIPHER_CTX_new();
  state->dec = EVP_CIPHER_CTX_new();
  // The key schedule is set up once here; each message only sets its nonce.
  if (state->enc == nullptr || state->dec == nullptr ||
      EVP_EncryptInit_ex(state->enc, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(state->dec, cipher, nullptr, key.data(), nullptr) != 1) {
    return Unexpected(OpenSSLError("failed to initialize GCM"));
  }
  return AESGCM(std::move(state));
}

Error AESGCM::SealAppend(ByteView nonce, ByteView plaintext, ByteView additional_data, Bytes& out) {
  // EVP reads 12 bytes from a bare pointer, so the length must be checked here. The caller must
  // never repeat a nonce under one key: GCM loses its protection if that happens.
  if (nonce.size() != kNonceSize) return kErrNonceSize;
  if (!FitsInt(plaintext.size()) || !FitsInt(additional_data.size())) {
    return Error::New("gcm: message too large");
  }
  EVP_CIPHER_CTX* ctx = state_->enc;
  std::size_t start = out.size();
  // With a 3-byte prefix and 5 bytes of plaintext, `out` grows to 24: ciphertext at 3 to 7, tag at
  // 8 to 23. Growing may move the buffer, so the inputs must not point into `out`.
  out.resize(start + plaintext.size() + kTagSize);
  int len = 0;
  // A null cipher and key keep the prepared key schedule. The order is fixed: nonce, additional
  // data (null output), plaintext, final, and only then can the tag be read.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!additional_data.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, additional_data.data(),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out.data() + start, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + start + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + start + plaintext.size()) != 1) {
    // On failure the caller gets `out` back at its old length, prefix intact.
    out.resize(start);
    return OpenSSLError("gcm seal");
  }
  return {};
}

Result<Bytes> AESGCM::Seal(ByteView nonce, ByteView plaintext, ByteView additional_data) {
  Bytes out;
  // Room for the tag too, so SealAppend does not have to reallocate.
  out.reserve(plaintext.size() + kTagSize);
  if (Error err = SealAppend(nonce, plaintext, additional_data, out)) return Unexpected(err);
  return out;
}

Result<Bytes> AESGCM::Open(ByteView nonce, ByteView ciphertext, ByteView additional_data) {
  if (nonce.size() != kNonceSize) return Unexpected(kErrNonceSize);
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is allowed and means an empty
  // plaintext.
  if (ciphertext.size() < kTagSize) return Unexpected(kErrOpenFailed);
  if (!FitsInt(ciphertext.size()) || !FitsInt(additional_data.size())) {
    return Unexpected(kErrOpenFailed);
  }
  EVP_CIPHER_CTX* ctx = state_->dec;
  std::size_t body = ciphertext.size() - kTagSize;
  Bytes out(body);
  int len = 0;
  // The tag is copied out because the ctrl call takes a non-const pointer.
  unsigned char tag[kTagSize];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  // Decryption writes to `out` before anything is verified; only the final step compares the tag,
  // which must be set before it.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!additional_data.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, additional_data.data(),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) {
    ERR_clear_error();
    // These bytes failed verification, so they are wiped before the buffer is released.
    SecureWipe(out.data(), out.size());
    return Unexpected(kErrOpenFailed);
  }
  return out;
}

Result<Bytes> Encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView additional_data) {
  // Sets up the key on each call; for many messages under one key, keep the result of Prepare
  // instead.
  Result<AESGCM> gcm = Prepare(key);
  if (!gcm) return Unexpected(gcm.error());
  return gcm->Seal(nonce, plaintext, additional_data);
}

Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView additional_data) {
  Result<AESGCM> gcm = Prepare(key);
  // A bad key size returns the error from Prepare, not kErrOpenFailed.
  if (!gcm) return Unexpected(gcm.error());
  return gcm->Open(nonce, ciphertext, additional_data);
}

}  // namespace rw::client::gcmutil

/*
 * Derives key bytes with HKDF-SHA256 through OpenSSL's EVP_PKEY interface. A call checks the
 * length, loads salt, key and info into a context of its own, derives into a buffer of the
 * requested size, and turns a failed step into a std::logic_error.
 */
#include "client/media/hkdfutil.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <stdexcept>

namespace rw::client::hkdfutil {

Bytes SHA256(ByteView key, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255) {
    throw std::logic_error(fmt::format("didn't read enough bytes (got 0, wanted {})", length));
  }
  Bytes out(length);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // OpenSSL refuses a zero-length key pointer; one byte of a zero-length
  // buffer is never read.
  static const std::uint8_t kEmpty = 0;
  // The chain stops at the first failure, so a null ctx is never passed on. The init comes first
  // because the setters act on an initialised derive operation.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.empty() ? &kEmpty : salt.data(),
                                        static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, key.empty() ? &kEmpty : key.data(),
                                       static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info.empty() ? &kEmpty : info.data(),
                                        static_cast<int>(info.size())) == 1;
  // In: the buffer's capacity; out: the bytes written.
  std::size_t got = length;
  ok = ok && EVP_PKEY_derive(ctx, out.data(), &got) == 1;
  // Freed before the throws below, so no path leaks it.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    char buf[256] = "unknown error";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof(buf));
    ERR_clear_error();
    throw std::logic_error(fmt::format("failed to expand key: {}", buf));
  }
  if (got != length) {
    throw std::logic_error(
        fmt::format("didn't read enough bytes (got {}, wanted {})", got, length));
  }
  return out;
}

}  // namespace rw::client::hkdfutil

/*
 * Turns this thread's OpenSSL error queue into text, also for the message printed before aborting.
 */
#include "signal/internal/openssl_util.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace rw::signal::internal {

std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  // Entries left behind would surface in a later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void FatalOpenSSL(const char* step) {
  std::fprintf(stderr, "fatal: %s: %s\n", step, TakeOpenSSLError().c_str());
  std::abort();
}

}  // namespace rw::signal::internal

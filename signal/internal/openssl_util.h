#ifndef RW_SIGNAL_INTERNAL_OPENSSL_UTIL_H_
#define RW_SIGNAL_INTERNAL_OPENSSL_UTIL_H_

#include <string>

namespace rw::signal::internal {

// The text of the newest OpenSSL error of this thread, clearing the queue;
// "unknown OpenSSL error" when the queue is empty.
std::string TakeOpenSSLError();

// Ends the process for a failure that only exhausted memory can cause (OpenSSL
// failing to allocate a key object); no input reaches it.
[[noreturn]] void FatalOpenSSL(const char* step);

}  // namespace rw::signal::internal

#endif  // RW_SIGNAL_INTERNAL_OPENSSL_UTIL_H_

/*
 * Formats a device address as text, copying the name in unchanged.
 */
#include "signal/protocol/signal_address.h"

#include <fmt/format.h>

namespace rw::signal::protocol {

std::string SignalAddress::String() const { return fmt::format("{}:{}", name_, device_id_); }

}  // namespace rw::signal::protocol

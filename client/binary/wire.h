#ifndef RW_CLIENT_BINARY_WIRE_H_
#define RW_CLIENT_BINARY_WIRE_H_

#include <cstddef>
#include <cstdint>

// Tag bytes of the stanza wire form: the first byte of every value. Bytes 1..235
// are single-byte tokens; 240..244 are unassigned.
namespace rw::client::binary::wire {

inline constexpr std::uint8_t kTagEmpty = 0;
inline constexpr std::uint8_t kTagDict0 = 236;
inline constexpr std::uint8_t kTagDict3 = 239;
inline constexpr std::uint8_t kTagInteropAddr = 245;
inline constexpr std::uint8_t kTagMessengerAddr = 246;
inline constexpr std::uint8_t kTagDeviceAddr = 247;
inline constexpr std::uint8_t kTagList8 = 248;
inline constexpr std::uint8_t kTagList16 = 249;
inline constexpr std::uint8_t kTagAddrPair = 250;
inline constexpr std::uint8_t kTagPackedHex = 251;
inline constexpr std::uint8_t kTagBytes8 = 252;
inline constexpr std::uint8_t kTagBytes20 = 253;
inline constexpr std::uint8_t kTagBytes32 = 254;
inline constexpr std::uint8_t kTagPackedNibble = 255;

// Longest string that is packed.
inline constexpr std::size_t kPackedMax = 127;

// Flag byte of a frame payload: the rest is a zlib stream.
inline constexpr std::uint8_t kFlagCompressed = 0x02;

}  // namespace rw::client::binary::wire

#endif  // RW_CLIENT_BINARY_WIRE_H_

/*
 * Turns a snapshot recovery response into a SnapshotRecovery message. ParseRecovery views the
 * response's bytes, passes them through Gunzip when they are marked compressed, and parses the
 * result as protobuf. A failure at either step returns an error whose prefix names the step, so a
 * partly decoded snapshot is not handed back.
 */
#include <zlib.h>

#include "client/appstate/errors.h"
#include "client/appstate/processor.h"
#include "client/proto/e2e.pb.h"

namespace rw::client::appstate {

namespace {

Error ZlibError(const z_stream& z, int code) {
  return Error::New(z.msg != nullptr ? z.msg : zError(code));
}

// The content of a gzip file (RFC 1952), members one after another.
Result<Bytes> Gunzip(ByteView data) {
  // The fixed part of a member header: magic 1f 8b, method 8 (deflate), flags,
  // time, extra flags, OS.
  if (data.size() < 10 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8) {
    return Unexpected(Errorf("failed to start decompressing: {}", kErrInvalidGzipHeader));
  }
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper and check its trailer.
  if (int rc = inflateInit2(&z, 16 + MAX_WBITS); rc != Z_OK) {
    return Unexpected(Errorf("failed to start decompressing: {}", ZlibError(z, rc)));
  }
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  // First guess at the output size: 2000 input bytes give 8000, while 500 give the 4096 minimum.
  Bytes out(std::max<std::size_t>(data.size() * 4, 4096));
  std::size_t produced = 0;
  Error err;
  while (true) {
    // Growing a full buffer here means inflate always has output room, so Z_BUF_ERROR with no
    // input left can only mean truncated data.
    if (produced == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
    uInt before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    // The reset keeps the input position; without it inflate would report the same stream end
    // again and the loop would not finish.
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      inflateReset(&z);
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      err = Errorf("failed to decompress: {}", kErrUnexpectedEOF);
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = Errorf("failed to decompress: {}", ZlibError(z, rc));
      break;
    }
  }
  int end = inflateEnd(&z);
  if (err) return Unexpected(err);
  if (end != Z_OK)
    return Unexpected(Errorf("failed to close decompress reader: {}", ZlibError(z, end)));
  out.resize(produced);
  return out;
}

}  // namespace

Result<SnapshotRecovery> ParseRecovery(
    const WAWebProtobufsE2E::PeerDataOperationResult_SyncdSnapshotFatalRecoveryResponse& response) {
  ByteView snapshot = AsBytes(response.collectionsnapshot());
  // Declared outside the branch because snapshot may point into it until parsing is done.
  Bytes decompressed;
  if (response.iscompressed()) {
    auto content = Gunzip(snapshot);
    if (!content.has_value()) return Unexpected(content.error());
    decompressed = std::move(*content);
    snapshot = decompressed;
  }
  SnapshotRecovery recovery;
  if (!recovery.ParseFromArray(snapshot.data(), static_cast<int>(snapshot.size()))) {
    return Unexpected(Errorf("failed to unmarshal recovery snapshot: {}", kErrInvalidProtobuf));
  }
  return recovery;
}

}  // namespace rw::client::appstate

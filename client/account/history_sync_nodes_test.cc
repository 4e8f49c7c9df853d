/*
 * Checks history-sync decoding against blobs made with zlib itself. One large record must come
 * back byte for byte, and broken variants of the same blob, along with inputs that were never
 * valid, must each fail at the expected stage with the expected error text.
 */
#include "client/account/history_sync_nodes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace rw::client {
namespace {

Bytes Compress(const std::string& plain) {
  // compressBound gives the worst-case size; compress2 then writes the real size into `size`, and
  // the buffer is cut to it.
  uLongf size = compressBound(plain.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

// A record large enough to need many pieces of the inflater's buffer.
HistorySyncRecord BigRecord() {
  HistorySyncRecord record;
  record.set_synctype(HistorySyncRecord::RECENT);
  // 300 messages of 1000 characters make over 300000 bytes, more than four of the inflater's 64
  // KiB pieces.
  for (int c = 0; c < 300; ++c) {
    auto* conversation = record.add_conversations();
    conversation->set_id(std::to_string(888000 + c) + "@lid");
    auto* web = conversation->add_messages()->mutable_message();
    web->mutable_key()->set_id("M" + std::to_string(c));
    web->mutable_message()->set_conversation(std::string(1000, static_cast<char>('a' + c % 26)));
  }
  return record;
}

TEST(HistorySyncBlob, DecodesWhatWasCompressedAndNamesEachFailure) {
  const std::string plain = BigRecord().SerializeAsString();
  ASSERT_GT(plain.size(), 256u * 1024);
  Bytes good = Compress(plain);
  Result<HistorySyncRecord> decoded = DecodeHistorySyncBlob(good);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->SerializeAsString(), plain);

  Bytes trailing = good;
  trailing.push_back(0x00);  // bytes after the stream's end are ignored
  EXPECT_TRUE(DecodeHistorySyncBlob(trailing));

  // Ten bytes are more than the four-byte checksum at the end, so part of the compressed data is
  // missing too.
  Bytes truncated(good.begin(), good.end() - 10);
  Bytes corrupt = good;
  corrupt[good.size() / 2] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  } cases[] = {
      {"empty", {}, "failed to prepare to decompress: unexpected EOF"},
      {"not zlib", Bytes{'p', 'l', 'a', 'i', 'n'}, "failed to prepare to decompress: zlib: invalid header"},
      {"truncated", truncated, "failed to decompress: zlib: unexpected EOF"},
      {"not a record", Compress("\xff\xff\xff\xff"), "failed to unmarshal: invalid protobuf"},
  };
  for (const Case& c : cases) {
    Result<HistorySyncRecord> r = DecodeHistorySyncBlob(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // Where zlib notices the flipped byte depends on the data, so just the start of the text is
  // compared.
  Result<HistorySyncRecord> r = DecodeHistorySyncBlob(corrupt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to decompress: zlib: ")) << r.error().Text();
}

}  // namespace
}  // namespace rw::client

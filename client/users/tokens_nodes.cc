// The pure halves of privacy, reporting and client-side tokens (see
// tokens_nodes.h).

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "client/media/hkdfutil.h"
#include "client/users/tokens_nodes.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

// Turns times into week buckets that decide when a privacy token has expired or is due again, and
// derives the reporting and client-side tokens. TCTokenCutoff is the single expiry boundary:
// IsTCTokenExpired and the sender cache both compare against it, so they agree on the edge. A
// reporting token flows from key derivation through Filter, which reduces the plaintext to the
// fields in the table, into an HMAC cut to 16 bytes. The field table is parsed on first use and
// shared from then on. The cache takes the current time as an argument and does no locking of its
// own.
std::int64_t UnixSeconds(TokenTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Floor division: a time before 1970 lands in the bucket below, not above.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so -1 / 604800 gives 0 with remainder -1; the signs
  // differ, and the result is corrected to -1.
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Lookups and inserts both go through this key, so all devices of a contact share one entry.
JID SenderKey(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

std::int64_t TCTokenBucket(TokenTime t) { return FloorDiv(UnixSeconds(t), kTCTokenBucketSeconds); }

TokenTime TCTokenCutoff(TokenTime now) {
  // With now at 100 weeks and 5 seconds the bucket is 100 and the cutoff is exactly 97 weeks. The
  // cutoff moves only at week boundaries, so a token lives between three and four weeks, depending
  // on where in its week it was issued.
  std::int64_t start = (TCTokenBucket(now) - kTCTokenBuckets) * kTCTokenBucketSeconds;
  return TokenTime(std::chrono::seconds(start));
}

bool IsTCTokenExpired(TokenTime issued, TokenTime now) {
  // The zero test matters by itself when the clock is near 1970: the cutoff is then not past the
  // epoch and the comparison alone would accept a missing time.
  return issued == TokenTime{} || issued < TCTokenCutoff(now);
}

bool ShouldSendNewTCToken(TokenTime last_sent, TokenTime now) {
  // Buckets are compared, not elapsed time: a token issued one second before a week boundary is
  // due again right after it. A last_sent later than now is not due.
  return last_sent == TokenTime{} || TCTokenBucket(last_sent) < TCTokenBucket(now);
}

bool ShouldSendTCTokenInChatAction(const JID& jid) {
  if (jid.server != kPhoneServer && jid.server != kLidServer) return false;
  return jid.user != "0" && !jid.IsBot();
}

// --- sender timestamps ---

TokenTime SenderTimestampCache::Get(const JID& jid) const {
  auto it = entries_.find(SenderKey(jid));
  return it == entries_.end() ? TokenTime{} : it->second;
}

bool SenderTimestampCache::ValidateAndSet(const JID& jid, TokenTime t, TokenTime now) {
  JID key = SenderKey(jid);
  // Presence is decided before `t` is looked at, so a known contact gives true even for a zero
  // `t`, and so does an old entry that has not been pruned yet.
  if (entries_.contains(key)) return true;
  if (t == TokenTime{} || t < TCTokenCutoff(now)) return false;
  // Pruning first frees the room of expired entries, so that Insert evicts a live one only when
  // the cache is still full.
  PruneIfDue(now);
  Insert(key, t);
  return true;
}

// No check against the cutoff is made here; a time that is already too old stays until the next
// prune that is due.
void SenderTimestampCache::Set(const JID& jid, TokenTime t, TokenTime now) {
  PruneIfDue(now);
  Insert(SenderKey(jid), t);
}

void SenderTimestampCache::PruneIfDue(TokenTime now) {
  // A zero last_prune_ makes the first insert prune. If the clock moves back, the difference is
  // negative and pruning waits.
  if (last_prune_ != TokenTime{} && now - last_prune_ < std::chrono::seconds(kTCTokenBucketSeconds)) {
    return;
  }
  last_prune_ = now;
  TokenTime cutoff = TCTokenCutoff(now);
  // Strictly less, as in IsTCTokenExpired: an entry exactly at the cutoff is kept.
  std::erase_if(entries_, [cutoff](const auto& e) { return e.second < cutoff; });
}

void SenderTimestampCache::Insert(const JID& key, TokenTime t) {
  // Looking for the key first lets a full cache update a present contact without evicting another.
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = t;
    return;
  }
  // At 2048 entries one is erased and the emplace brings the size back to 2048. Hash map order
  // makes the victim arbitrary, not the oldest.
  if (entries_.size() >= kLimit) entries_.erase(entries_.begin());
  entries_.emplace(key, t);
}

Node BuildPrivacyTokenIssueNode(const JID& jid, TokenTime t) {
  return Node{"tokens",
              {},
              Nodes{Node{"token",
                         {{"jid", jid.ToNonAD()},
                          {"t", std::to_string(UnixSeconds(t))},
                          {"type", "trusted_contact"}},
                         {}}}};
}

// --- reporting token ---

namespace {

// The fields of the Message kept in the reporting content: "f" the field
// number, "m" a nested Message, "s" the subfields kept of it.
constexpr std::string_view kReportingFieldsJSON = R"json([
{"f":1},
{"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},
{"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},
{"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
{"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},
{"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
{"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},
{"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},
{"f":37,"s":[{"f":1,"m":true}]},
{"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},
  {"f":8,"s":[{"f":1},{"f":2}]}]},
{"f":53,"s":[{"f":1,"m":true}]},
{"f":55,"s":[{"f":1,"m":true}]},
{"f":58,"s":[{"f":1,"m":true}]},
{"f":59,"s":[{"f":1,"m":true}]},
{"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},
  {"f":8,"s":[{"f":1},{"f":2}]}]},
{"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},
  {"f":8,"s":[{"f":1},{"f":2}]}]},
{"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
{"f":74,"s":[{"f":1,"m":true}]},
{"f":87,"s":[{"f":1,"m":true}]},
{"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},
{"f":92,"s":[{"f":1,"m":true}]},
{"f":93,"s":[{"f":1,"m":true}]},
{"f":94,"s":[{"f":1,"m":true}]}
])json";

// Recurses through "s". A missing "m" or "s" leaves the defaults, which tell Filter to copy the
// field whole. A wrong JSON shape throws, and ReportingFieldTable catches it.
std::vector<ReportingField> ParseFields(const boost::json::array& list) {
  std::vector<ReportingField> out;
  for (const boost::json::value& v : list) {
    const boost::json::object& o = v.as_object();
    ReportingField field;
    field.number = static_cast<int>(o.at("f").as_int64());
    if (const boost::json::value* m = o.if_contains("m")) field.is_message = m->as_bool();
    if (const boost::json::value* s = o.if_contains("s")) field.subfields = ParseFields(s->as_array());
    out.push_back(std::move(field));
  }
  return out;
}

// Nested messages deeper than this are dropped rather than followed: the
// recursion must not be steered by the input.
constexpr int kMaxReportingDepth = 32;

// Reads seven bits per byte, lowest first: 0xaa 0x02 gives 42 + (2 << 7) = 298. On failure `at`
// may already have moved, so callers stop scanning.
bool ReadVarint(ByteView data, std::size_t& at, std::uint64_t& out) {
  out = 0;
  // Ten bytes are enough for 64 bits; a longer run of continuation bytes is refused.
  for (int i = 0; i < 10; ++i) {
    if (at >= data.size()) return false;
    std::uint8_t b = data[at++];
    out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The inverse of ReadVarint: 298 becomes 0xaa 0x02, and zero still writes one byte.
void WriteVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

const ReportingField* FindField(std::span<const ReportingField> fields, std::uint64_t number) {
  for (const ReportingField& f : fields) {
    // Compared in 64 bits, so a huge number from the input cannot be narrowed into a known one.
    if (static_cast<std::uint64_t>(f.number) == number) return &f;
  }
  return nullptr;
}

// Scans one message level, keeps the fields named in `fields`, and calls itself for nested ones.
// Each level sorts its own fields, so the result does not depend on the order in which different
// fields were sent.
Bytes Filter(ByteView data, std::span<const ReportingField> fields, int depth) {
  struct Kept {
    std::uint64_t number;
    Bytes bytes;
  };
  std::vector<Kept> kept;
  std::size_t at = 0;
  while (at < data.size()) {
    // Marks the tag's first byte, so that a field kept whole is copied with its original tag and
    // length bytes.
    std::size_t start = at;
    std::uint64_t tag;
    if (!ReadVarint(data, at, tag)) break;
    std::uint64_t number = tag >> 3;
    int wire = static_cast<int>(tag & 7);
    const ReportingField* field = FindField(fields, number);
    std::size_t value_start = at;
    if (wire == 0) {
      std::uint64_t ignored;
      if (!ReadVarint(data, at, ignored)) break;
    } else if (wire == 1 || wire == 5) {
      std::size_t n = wire == 1 ? 8 : 4;
      if (data.size() - at < n) break;
      at += n;
    } else if (wire == 2) {
      std::uint64_t len;
      if (!ReadVarint(data, at, len)) break;
      // Compared with the bytes left rather than by adding to `at`, which a huge length could
      // overflow.
      if (len > data.size() - at) break;
      value_start = at;
      at += static_cast<std::size_t>(len);
    } else {
      // Everything kept at this level is discarded. In a nested call this empties just that
      // submessage, which the caller then drops.
      return {};
    }
    // Skipped only after its value was consumed, so `at` already stands on the next tag.
    if (field == nullptr) continue;
    if (wire == 2 && (field->is_message || !field->subfields.empty())) {
      if (depth >= kMaxReportingDepth) continue;
      // A nested Message is filtered with the whole table; another message
      // with the subfields kept of it.
      std::span<const ReportingField> inner =
          field->is_message ? std::span<const ReportingField>(ReportingFieldTable())
                            : std::span<const ReportingField>(field->subfields);
      Bytes sub = Filter(data.subspan(value_start, at - value_start), inner, depth + 1);
      // A submessage with nothing kept leaves no trace, not even a tag with length zero.
      if (sub.empty()) continue;
      Bytes encoded;
      WriteVarint(encoded, tag);
      // The length is written anew because filtering may have shortened the content.
      WriteVarint(encoded, sub.size());
      encoded.insert(encoded.end(), sub.begin(), sub.end());
      kept.push_back(Kept{number, std::move(encoded)});
    } else {
      kept.push_back(Kept{number, Bytes(data.begin() + start, data.begin() + at)});
    }
  }
  // Stability matters for repeated fields: equal numbers keep the order they had in the message.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.number < b.number; });
  Bytes out;
  for (const Kept& k : kept) out.insert(out.end(), k.bytes.begin(), k.bytes.end());
  return out;
}

Bytes HMACSHA256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != 32) {
    throw std::runtime_error("hmac-sha256 failed");
  }
  return out;
}

}  // namespace

const std::vector<ReportingField>& ReportingFieldTable() {
  // A function-local static is initialised once, even with concurrent first calls, and lives until
  // the program ends, so Filter can hold spans into it.
  static const std::vector<ReportingField> table = [] {
    try {
      return ParseFields(boost::json::parse(kReportingFieldsJSON).as_array());
    } catch (const std::exception& e) {
      // The table is part of the program: a broken one is a build fault.
      std::fprintf(stderr, "fatal: failed to parse the reporting field table: %s\n", e.what());
      std::abort();
    }
  }();
  return table;
}

Bytes FilterReportingContent(ByteView data, std::span<const ReportingField> fields) {
  return Filter(data, fields, 0);
}

Bytes ReportingTokenKey(ByteView message_secret, std::string_view message_id, const JID& own,
                        const JID& chat) {
  // The parts are joined without separators, so their order and exact text decide the key.
  // Dropping agent and device gives the same key for every device of an account.
  std::string info(message_id);
  info += own.ToNonAD().String();
  info += chat.ToNonAD().String();
  info += "Report Token";
  return hkdfutil::SHA256(message_secret, {}, AsBytes(info), 32);
}

Result<Node> BuildReportingTokenNode(ByteView plaintext, ByteView message_secret,
                                     std::string_view message_id, const JID& own, const JID& chat) {
  if (message_secret.empty()) return Unexpected(kErrNoMessageSecret);
  Bytes key = ReportingTokenKey(message_secret, message_id, own, chat);
  // Content may end up empty; the token is then the HMAC of no bytes, not an error.
  Bytes content = FilterReportingContent(plaintext, ReportingFieldTable());
  Bytes mac = HMACSHA256(key, content);
  // The key is wiped as soon as the HMAC, its last use, is done.
  SecureWipe(key.data(), key.size());
  mac.resize(16);
  return Node{"reporting", {}, Nodes{Node{"reporting_token", {{"v", "2"}}, std::move(mac)}}};
}

Bytes ComputeCSToken(ByteView salt, const JID& lid) {
  return HMACSHA256(salt, AsBytes(lid.ToNonAD().String()));
}

}  // namespace rw::client

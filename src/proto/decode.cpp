// A strict proto3 decoder front: the bytes are walked once against the message's descriptor
// to find the first fault and name it, then handed to the generated parser, which on its own
// only says "failed". Apps in other languages need the reason to fix their encoder.

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <limits>

#include "core/utf8.h"
#include "proto/app.h"

namespace talvik::proto {
namespace {

namespace pb = google::protobuf;

// Values are the low three bits of a field key. 6 and 7 have no meaning, so the walk tests for
// anything above kThirtyTwoBit.
enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(std::uint32_t w) {
  switch (w) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// The default branch takes the integer, bool and enum types, zigzag ones included, since all of
// them travel as varints. For a packed field the result also fixes the element size.
std::uint32_t expected_wire_type(const pb::FieldDescriptor& f) {
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return kSixtyFourBit;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return kThirtyTwoBit;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// One cursor, p_, is shared by all reads and only moves forward. A read that fails stores its text
// through fail() and returns false, and callers must return at once, or a later failure would
// overwrite the first reason.
class Walker {
 public:
  Walker(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  // Walks fields until `limit`; nested reads may run past it (and are then caught by the
  // caller's length check), but never past the end of the buffer.
  bool message(const pb::Descriptor& d, const std::uint8_t* limit, int depth) {
    while (p_ < limit) {
      std::uint64_t key;
      if (!varint(key)) return false;
      // Capping the key at 32 bits keeps the tag at or below 536870911, so the cast to int for the
      // descriptor lookup cannot turn negative.
      if (key > std::numeric_limits<std::uint32_t>::max()) {
        return fail(fmt::format("invalid key value: {}", key));
      }
      // The key byte 0x5a is 90: the low three bits give wire type 2 and 90 >> 3 gives tag 11.
      const auto wire = static_cast<std::uint32_t>(key & 7);
      const auto tag = static_cast<std::uint32_t>(key >> 3);
      if (wire > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wire));
      if (tag == 0) return fail("invalid tag value: 0");
      const pb::FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(tag));
      if (f == nullptr) {
        // An unknown field is legal, but its framing must still be walked to find where the next
        // key starts.
        if (!skip(wire, tag, depth)) return false;
        continue;
      }
      if (!field(*f, wire, depth)) return false;
    }
    return true;
  }

  bool at_end() const { return p_ == end_; }
  const std::uint8_t* pos() const { return p_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const std::uint8_t b = *p_++;
      // The tenth byte is shifted by 63, so just its lowest bit fits in 64 bits. Anything above 1
      // would overflow the value or announce an eleventh byte.
      if (i == 9 && b > 1) return fail("invalid varint");
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return fail("invalid varint");
  }

  bool take(std::size_t n) {
    // Comparing the bytes left, rather than computing p_ + n first, avoids forming a pointer
    // beyond the buffer.
    if (static_cast<std::size_t>(end_ - p_) < n) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  // Reads a length prefix and returns where the delimited bytes end.
  bool delimited(const std::uint8_t*& limit) {
    std::uint64_t len;
    if (!varint(len)) return false;
    // The length is held against the end of the whole buffer, not the enclosing message. In 0a 02
    // 1a 03 'a' 'b' 'c' the inner string passes here, ends three bytes past its parent's limit,
    // and is reported by the parent as an exceeded length.
    if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
    limit = p_ + len;
    return true;
  }

  bool field(const pb::FieldDescriptor& f, std::uint32_t wire, int depth) {
    const std::uint32_t expected = expected_wire_type(f);
    if (wire != expected) {
      // A repeated numeric field may arrive one element per key or as one packed run, and both are
      // accepted. A singular number sent with a length prefix is not packable and gets the error
      // below.
      if (f.is_packable() && wire == kLengthDelimited) return packed(expected);
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire),
                              wire_type_name(expected)));
    }
    switch (f.type()) {
      case pb::FieldDescriptor::TYPE_STRING: {
        const std::uint8_t* limit;
        if (!delimited(limit)) return false;
        std::string_view text(reinterpret_cast<const char*>(p_),
                              static_cast<std::size_t>(limit - p_));
        // The text is checked before p_ moves over it. Fields of type bytes take the default
        // branch below and may hold anything.
        if (!core::valid_utf8(text)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        p_ = limit;
        return true;
      }
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        const std::uint8_t* limit;
        if (!delimited(limit)) return false;
        // The top message has depth 0, so kRecursionLimit nested levels pass and the next one
        // fails. This also bounds the walker's own call stack.
        if (depth + 1 > kRecursionLimit) return fail("recursion limit reached");
        if (!message(*f.message_type(), limit, depth + 1)) return false;
        // message() stops as soon as p_ reaches or passes the limit, so a difference here means
        // the last field ran over.
        if (p_ != limit) return fail("delimited length exceeded");
        return true;
      }
      case pb::FieldDescriptor::TYPE_GROUP:
        // proto3 declares no groups; treat one like an unknown group.
        return skip(wire, static_cast<std::uint32_t>(f.number()), depth);
      default: return skip(wire, static_cast<std::uint32_t>(f.number()), depth);
    }
  }

  // Elements must fill the run exactly. With four-byte elements and a length of 5, the second
  // take() ends three bytes past the limit, or underflows if the buffer is shorter.
  bool packed(std::uint32_t element_wire) {
    const std::uint8_t* limit;
    if (!delimited(limit)) return false;
    while (p_ < limit) {
      std::uint64_t ignored;
      switch (element_wire) {
        case kVarint:
          if (!varint(ignored)) return false;
          break;
        case kSixtyFourBit:
          if (!take(8)) return false;
          break;
        default:
          if (!take(4)) return false;
          break;
      }
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Moves p_ past one value whose key is already read. The tag matters just for groups, which have
  // no length and end at a key with the same number.
  bool skip(std::uint32_t wire, std::uint32_t tag, int depth) {
    switch (wire) {
      case kVarint: {
        std::uint64_t ignored;
        return varint(ignored);
      }
      case kSixtyFourBit: return take(8);
      case kThirtyTwoBit: return take(4);
      case kLengthDelimited: {
        const std::uint8_t* limit;
        if (!delimited(limit)) return false;
        p_ = limit;
        return true;
      }
      // The loop below consumes the end key of each open group itself, so one that arrives here
      // closes nothing.
      case kEndGroup: return fail("unexpected end group tag");
      case kStartGroup: {
        if (depth + 1 > kRecursionLimit) return fail("recursion limit reached");
        // No limit is tested: the loop leaves on the matching end key or on an error, and a buffer
        // that ends first fails in varint().
        for (;;) {
          std::uint64_t key;
          if (!varint(key)) return false;
          if (key > std::numeric_limits<std::uint32_t>::max()) {
            return fail(fmt::format("invalid key value: {}", key));
          }
          const auto inner_wire = static_cast<std::uint32_t>(key & 7);
          const auto inner_tag = static_cast<std::uint32_t>(key >> 3);
          if (inner_wire > kThirtyTwoBit) {
            return fail(fmt::format("invalid wire type value: {}", inner_wire));
          }
          if (inner_tag == 0) return fail("invalid tag value: 0");
          if (inner_wire == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wire, inner_tag, depth + 1)) return false;
        }
      }
    }
    return fail(fmt::format("invalid wire type value: {}", wire));
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string error_;
};

}  // namespace

// Clearing comes before any check, so a caller that gets an error holds an empty message, never
// old or half-read content.
Status decode(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  // ParseFromArray takes the size as an int, so larger input has to be refused before the
  // narrowing cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return make_error(ErrorCode::kInvalidArgument, "delimited length exceeded");
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = begin + bytes.size();
  Walker walker(begin, end);
  // No position check is needed afterwards: the limit is the buffer's end, which no read can pass,
  // so success means every byte was walked.
  if (!walker.message(*out.GetDescriptor(), end, 0)) {
    return make_error(ErrorCode::kInvalidArgument, walker.error());
  }
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The walk above accepts nothing the generated parser refuses; reaching this is a bug in
    // one of the two, reported rather than hidden.
    out.Clear();
    return make_error(ErrorCode::kInternal, "protobuf parser refused bytes that passed validation");
  }
  return {};
}

}  // namespace talvik::proto

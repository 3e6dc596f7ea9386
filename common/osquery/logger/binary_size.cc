/*
 * Computes the byte length of a record in a compact, self-describing binary form without writing
 * any bytes, guided only by the record's descriptor. BinarySize makes a fresh Sizer for each call.
 * Sizer::Record adds the size of the type description to the size of the values, then adds a
 * length prefix for the sum. The Sizer's described_ set lives through the whole recursion, so a
 * nested record type is described in full the first time it appears and costs a one-byte reference
 * after that.
 */
#include "common/osquery/logger/binary_size.h"

#include <set>
#include <string>

#include "cloudsdk/common/sdk_values.h"

namespace vireth::common::osquery::logger {

namespace {

using cloudsdk::common::FieldDesc;
using cloudsdk::common::JsonValue;
using cloudsdk::common::Kind;
using cloudsdk::common::RecordDesc;
using cloudsdk::common::ValueType;

// Counts the 7-bit groups the number needs: 127 takes 1 byte and 128 takes 2; for 300 the loop
// shifts once to 2 and returns 2.
int64_t UvarintSize(uint64_t v) {
  int64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Traced: -1 maps to 1 and 1 maps to 2, each one byte; the most negative int64 maps to all ones,
// which takes 10 bytes.
int64_t VarintSize(int64_t v) {
  // Zig-zag, so that small negative numbers stay short.
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  return UvarintSize(u);
}

// A length prefix followed by the bytes: 200 bytes of text cost 2 + 200 = 202.
int64_t TextSize(size_t n) { return UvarintSize(n) + static_cast<int64_t>(n); }

// Returns the address of the value to size, or null when the value counts as absent: an unset
// optional, or a JSON value whose text is empty. A non-optional value of any other kind is always
// present.
const void* Present(const ValueType& t, const void* slot) {
  if (t.optional != nullptr) return t.optional->has(slot) ? t.optional->get(slot) : nullptr;
  if (t.kind == Kind::kJson)
    return static_cast<const JsonValue*>(slot)->text.empty() ? nullptr : slot;
  return slot;
}

class Sizer {
 public:
  int64_t Record(const RecordDesc& desc, const void* rec) {
    int64_t n = TypeSize(desc) + ValuesSize(desc, rec);
    return UvarintSize(n) + n;  // the message carries its own length
  }

 private:
  // The type description: record name, field count, then per field its
  // name, its kind and (for nested records) the nested type, once.
  int64_t TypeSize(const RecordDesc& desc) {
    // insert reports false when this Sizer has already described the descriptor, so later uses
    // cost only a one-byte zero. Checking before recursing also stops a self-referencing type from
    // looping.
    if (!described_.insert(&desc).second) return UvarintSize(0);  // a reference
    int64_t n = TextSize(desc.name.size()) + UvarintSize(desc.fields.size());
    for (const auto& f : desc.fields) {
      n += TextSize(f.name.size()) + FieldTypeSize(f.type);
    }
    return n;
  }

  int64_t FieldTypeSize(const ValueType& t) {
    int64_t n = 1;  // the kind
    if ((t.kind == Kind::kRecord || t.kind == Kind::kPoly) && t.record != nullptr) {
      n += TypeSize(*t.record);
    }
    if ((t.kind == Kind::kList || t.kind == Kind::kMap) && t.element != nullptr) {
      n += FieldTypeSize(*t.element);
    }
    return n;
  }

  int64_t ValuesSize(const RecordDesc& desc, const void* rec) {
    int64_t n = 0;
    void* mrec = const_cast<void*>(rec);
    for (const auto& f : desc.fields) {
      const void* v = Present(f.type, f.slot(mrec));
      if (v == nullptr) continue;
      n += 1 + ValueSize(f.type, v);  // field number delta, then the value
    }
    // The end marker is counted even when no field is present, so a record with no values still
    // costs 1 byte.
    return n + 1;  // end of record
  }

  int64_t ValueSize(const ValueType& t, const void* v) {
    switch (t.kind) {
      case Kind::kString:
      case Kind::kEnum:
        return TextSize(static_cast<const std::string*>(v)->size());
      case Kind::kJson:
        return TextSize(static_cast<const JsonValue*>(v)->text.size());
      case Kind::kBool:
        return 1;
      case Kind::kInt:
        return VarintSize(*static_cast<const int64_t*>(v));
      case Kind::kFloat32:
      case Kind::kFloat64:
        // Both float kinds are counted as 8 bytes.
        return 8;
      case Kind::kRecord:
        return ValuesSize(*t.record, v);
      case Kind::kList: {
        size_t count = t.list->size(v);
        int64_t n = UvarintSize(count);
        for (size_t i = 0; i < count; ++i) {
          const void* e = Present(*t.element, t.list->at(v, i));
          // An absent list element still costs one byte, while an absent record field above is
          // skipped entirely.
          n += e == nullptr ? 1 : ValueSize(*t.element, e);
        }
        return n;
      }
      case Kind::kMap: {
        auto entries = t.map->entries(v);
        int64_t n = UvarintSize(entries.size());
        for (const auto& [k, ev] : entries) {
          const void* e = Present(*t.element, ev);
          n += TextSize(k->size()) + (e == nullptr ? 1 : ValueSize(*t.element, e));
        }
        return n;
      }
      default:
        return 0;  // kinds that plain models do not hold
    }
  }

  std::set<const RecordDesc*> described_;
};

}  // namespace

int64_t BinarySize(const RecordDesc& desc, const void* record) {
  return Sizer().Record(desc, record);
}

}  // namespace vireth::common::osquery::logger

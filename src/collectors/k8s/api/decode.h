#pragma once

// Typed JSON decoding for the answers of the Kubernetes API server. A table of fields per record
// type drives one SAX pass of nlohmann-json straight into the records, without a document tree:
//
//   - a member matches a field by its key exactly or, failing that, without regard to case;
//     members without a field are skipped however large they are;
//   - a missing member or null leaves the zero value; an optional keeps absent apart from 0,
//     false and the empty string;
//   - integers are signed 64-bit: a string, a fraction, an exponent form or a value out of range
//     fails the whole value, as does any other member of the wrong JSON type;
//   - of duplicate members the last one wins (an object or list replaces the earlier one whole);
//   - nesting is bounded (kMaxDepth levels, skipped members included);
//   - a map may keep only some of its keys (FilteredMapType), the others skipped unread;
//   - an element of a tolerant list (tolerantListOf) that does not decode is dropped alone
//     and counted, the rest of its JSON skipped, where any other failure fails the whole value.
//     Only a malformed document, which the parser cannot read past, still fails it.
//
// A record type declares its table next to its definition:
//
//   const decode::Type& decodeType(const Pod*) {
//     static const decode::RecordType<Pod> t("Pod", {
//         decode::member("metadata", &Pod::Metadata),
//         decode::member("spec", &Pod::Spec),
//     });
//     return t;
//   }
//
// and is then decoded with Decode(text, pod) or read from a stream with ValueReader.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace stelvarin::collectors::k8s::decode {

// Values nested deeper than this fail to decode.
inline constexpr int kMaxDepth = 256;

// The end of a stream before a value began.
inline constexpr base::ErrorKind kEOF{"EOF"};
// The end of a stream in the middle of a value.
inline constexpr base::ErrorKind kUnexpectedEOF{"unexpected EOF"};

struct Field;

// How values of one C++ type are filled from JSON. The decoder calls these on the type of the
// value it is filling; a setter returning false means the JSON value does not fit the type.
class Type {
 public:
  enum class Shape : uint8_t { kScalar, kOptional, kRecord, kList, kMap, kRaw };

  constexpr Type(Shape shape, std::string_view name) : shape_(shape), name_(name) {}
  virtual ~Type() = default;

  Shape shape() const { return shape_; }
  // The type's name in error messages: "string", "integer", "boolean", "list", "map" or the
  // record's name.
  std::string_view name() const { return name_; }

  // Sets the zero value.
  virtual void reset(void* value) const = 0;
  // About how much heap memory a value holds beyond its own size (its texts, elements, entries).
  virtual size_t heapBytes(const void*) const { return 0; }

  virtual bool setBool(void*, bool) const { return false; }
  virtual bool setInt(void*, int64_t) const { return false; }
  virtual bool setUint(void*, uint64_t) const { return false; }
  virtual bool setFloat(void*, double) const { return false; }
  // May take the text by moving it.
  virtual bool setString(void*, std::string&) const { return false; }

  // kOptional, kList, kMap: the type of the held values.
  virtual const Type* inner() const { return nullptr; }
  // kOptional: makes the value present with a zero value and returns it.
  virtual void* emplace(void*) const { return nullptr; }
  // kList: appends a zero element and returns it.
  virtual void* append(void*) const { return nullptr; }
  // kList: whether an element that fails to decode is dropped alone (dropLast) instead of
  // failing the whole value.
  virtual bool tolerant() const { return false; }
  virtual void dropLast(void*) const {}
  // kMap: sets the entry of key (which may be moved) to a zero value and returns the value, or
  // returns nullptr when the map keeps no such entry (its value is then skipped).
  virtual void* insert(void*, std::string&) const { return nullptr; }
  // kMap: called once the scalar value of an entry (at value) is set.
  virtual void entryDone(void*, void*) const {}
  // kRecord: the field a member key names, or nullptr.
  virtual const Field* find(std::string_view) const { return nullptr; }

 private:
  Shape shape_;
  std::string_view name_;
};

// One member of a record: its key, where it lives in the record and its type.
struct Field {
  std::string_view key;
  size_t offset = 0;
  const Type* type = nullptr;
  uint32_t index = 0;  // its place in the record's table
};

// Takes a decoded text, moving it unless the buffer it would bring is much larger than the text
// (the parser reuses one buffer for every text it reads).
void takeString(std::string& dst, std::string& src);

// The heap bytes of a text: none while it fits in the string itself.
inline size_t textHeapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
// The bytes of a node of a std::map beyond its key and value: links, parent and color.
inline constexpr size_t kMapNodeBytes = 32;

class StringType final : public Type {
 public:
  constexpr StringType() : Type(Shape::kScalar, "string") {}
  void reset(void* v) const override { static_cast<std::string*>(v)->clear(); }
  size_t heapBytes(const void* v) const override {
    return textHeapBytes(*static_cast<const std::string*>(v));
  }
  bool setString(void* v, std::string& s) const override {
    takeString(*static_cast<std::string*>(v), s);
    return true;
  }
};

class IntType final : public Type {
 public:
  constexpr IntType() : Type(Shape::kScalar, "integer") {}
  void reset(void* v) const override { *static_cast<int64_t*>(v) = 0; }
  bool setInt(void* v, int64_t i) const override {
    *static_cast<int64_t*>(v) = i;
    return true;
  }
  bool setUint(void* v, uint64_t u) const override {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *static_cast<int64_t*>(v) = static_cast<int64_t>(u);
    return true;
  }
};

class BoolType final : public Type {
 public:
  constexpr BoolType() : Type(Shape::kScalar, "boolean") {}
  void reset(void* v) const override { *static_cast<bool*>(v) = false; }
  bool setBool(void* v, bool b) const override {
    *static_cast<bool*>(v) = b;
    return true;
  }
};

// A std::string member holding the member's JSON text as it stood in the input (from the first
// byte of the value to its last), whatever the value is.
class RawType final : public Type {
 public:
  constexpr RawType() : Type(Shape::kRaw, "raw JSON") {}
  void reset(void* v) const override { static_cast<std::string*>(v)->clear(); }
  size_t heapBytes(const void* v) const override {
    return textHeapBytes(*static_cast<const std::string*>(v));
  }
};

// The one instance of each built-in type.
const Type& stringType();
const Type& intType();
const Type& boolType();
const Type& rawType();

template <class T>
const Type& TypeOf();

template <class T>
class OptionalType final : public Type {
 public:
  OptionalType() : Type(Shape::kOptional, TypeOf<T>().name()) {}
  void reset(void* v) const override { static_cast<std::optional<T>*>(v)->reset(); }
  size_t heapBytes(const void* v) const override {
    const auto& o = *static_cast<const std::optional<T>*>(v);
    return o ? TypeOf<T>().heapBytes(&*o) : 0;
  }
  const Type* inner() const override { return &TypeOf<T>(); }
  void* emplace(void* v) const override { return &static_cast<std::optional<T>*>(v)->emplace(); }
};

// A list. A tolerant one drops an element that fails to decode, counts it and goes on with the
// next (see tolerantListOf).
template <class T, bool Tolerant = false>
class ListType final : public Type {
 public:
  ListType() : Type(Shape::kList, "list") {}
  void reset(void* v) const override { static_cast<std::vector<T>*>(v)->clear(); }
  // The elements' storage and what they hold.
  size_t heapBytes(const void* v) const override {
    const auto& list = *static_cast<const std::vector<T>*>(v);
    size_t n = list.capacity() * sizeof(T);
    for (const T& e : list) n += TypeOf<T>().heapBytes(&e);
    return n;
  }
  const Type* inner() const override { return &TypeOf<T>(); }
  void* append(void* v) const override { return &static_cast<std::vector<T>*>(v)->emplace_back(); }
  bool tolerant() const override { return Tolerant; }
  void dropLast(void* v) const override { static_cast<std::vector<T>*>(v)->pop_back(); }
};

template <class T>
const Type& tolerantListOf() {
  static const ListType<T, true> t;
  return t;
}

template <class T>
class MapType final : public Type {
 public:
  MapType() : Type(Shape::kMap, "map") {}
  void reset(void* v) const override { static_cast<std::map<std::string, T>*>(v)->clear(); }
  size_t heapBytes(const void* v) const override {
    size_t n = 0;
    for (const auto& [k, e] : *static_cast<const std::map<std::string, T>*>(v)) {
      n += kMapNodeBytes + sizeof(std::pair<const std::string, T>) + textHeapBytes(k) +
           TypeOf<T>().heapBytes(&e);
    }
    return n;
  }
  const Type* inner() const override { return &TypeOf<T>(); }
  void* insert(void* v, std::string& key) const override {
    std::string k;
    takeString(k, key);
    auto [it, inserted] =
        static_cast<std::map<std::string, T>*>(v)->insert_or_assign(std::move(k), T{});
    return &it->second;
  }
};

// A std::map of texts that keeps only the keys `keep` accepts, at most maxEntries of them and
// maxBytes of their keys and values together; the value of any other key is skipped unread.
class FilteredMapType final : public Type {
 public:
  using Keep = bool (*)(std::string_view key);
  FilteredMapType(Keep keep, size_t max_entries, size_t max_bytes)
      : Type(Shape::kMap, "map"), keep_(keep), maxEntries_(max_entries), maxBytes_(max_bytes) {}
  void reset(void* v) const override;
  size_t heapBytes(const void* v) const override;
  const Type* inner() const override;
  void* insert(void* v, std::string& key) const override;
  void entryDone(void* v, void* value) const override;

 private:
  Keep keep_;
  size_t maxEntries_;
  size_t maxBytes_;
};

// The field table of one record type.
template <class T>
class RecordType final : public Type {
 public:
  RecordType(std::string_view name, std::initializer_list<Field> fields)
      : Type(Shape::kRecord, name), fields_(fields) {
    for (size_t i = 0; i < fields_.size(); ++i) fields_[i].index = static_cast<uint32_t>(i);
  }
  void reset(void* v) const override { *static_cast<T*>(v) = T{}; }
  size_t heapBytes(const void* v) const override {
    size_t n = 0;
    for (const Field& f : fields_) n += f.type->heapBytes(static_cast<const char*>(v) + f.offset);
    return n;
  }
  const Field* find(std::string_view key) const override {
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const Field& f : fields_) {
      // The length test spares a call for most fields.
      if (f.key.size() == key.size() && base::EqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<Field> fields_;
};

// A field of record T at member m, of the member's own type or of the type given.
template <class T, class M>
Field member(std::string_view key, M T::*m, const Type* type = nullptr) {
  const T probe{};
  auto offset = static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*m)) -
                                    reinterpret_cast<const char*>(&probe));
  return Field{key, offset, type != nullptr ? type : &TypeOf<M>()};
}

// A std::string field that keeps the member's raw JSON text.
template <class T>
Field raw(std::string_view key, std::string T::*m) {
  return member(key, m, &rawType());
}

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
}  // namespace internal

// The decoding type of T: the built-in ones for strings, integers, flags, optionals, lists and
// string-keyed maps, else the record table that decodeType(const T*) returns (found by
// argument-dependent lookup in T's namespace).
template <class T>
const Type& TypeOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return stringType();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return intType();
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolType();
  } else if constexpr (internal::IsOptional<T>::value) {
    static const OptionalType<typename T::value_type> t;
    return t;
  } else if constexpr (internal::IsVector<T>::value) {
    static const ListType<typename T::value_type> t;
    return t;
  } else if constexpr (internal::IsStringMap<T>::value) {
    static const MapType<typename T::mapped_type> t;
    return t;
  } else {
    return decodeType(static_cast<const T*>(nullptr));
  }
}

// What a decoding dropped: elements of tolerant lists that did not decode, and why the first
// of them did not.
struct Skipped {
  size_t count = 0;
  std::string first;
};

// About how much memory a decoded value takes: its own size and the heap it holds.
template <class T>
size_t Footprint(const T& value) {
  return sizeof(T) + TypeOf<T>().heapBytes(&value);
}

// Fills the value at out (of type `type`) from one JSON document: text holds exactly one value,
// with white space around it at most. The value is reset first, so what it held before does not
// survive. Errors describe the fault and where it is ("cannot decode string into integer at
// \"status.readyReplicas\""). Elements of tolerant lists that were dropped are counted into
// skipped when given.
base::Status decodeInto(std::string_view text, const Type& type, void* out,
                        Skipped* skipped = nullptr);

template <class T>
base::Status Decode(std::string_view text, T& out, Skipped* skipped = nullptr) {
  return decodeInto(text, TypeOf<T>(), &out, skipped);
}

// What the ValueReaders of several streams share so that their large values come one at a
// time: a value that grows past freeBytes waits in enter (an error fails the value with it)
// before it grows further, and leave runs when the reader goes on to its next value or ends, so
// that the caller's work on the large value is inside too.
struct LargeValues {
  size_t freeBytes = std::numeric_limits<size_t>::max();
  std::function<base::Status()> enter;
  std::function<void()> leave;
};

// ValueReader reads one JSON value after the other from a byte stream (such as a watch answer:
// objects one after the other, split across reads anywhere), through a buffer of kBufferSize
// bytes. A value larger than max_value_bytes ends the stream with an error. Each value is taken
// whole (its end found by counting brackets outside texts) before it is decoded, so a value that
// runs past the bound costs the bound's bytes once and nothing more.
class ValueReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  // Reads up to n bytes into buf; 0 at the end of the stream.
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;

  // too_large is the error text of a value over the bound ("JSON value larger than N bytes"
  // when empty).
  ValueReader(ReadFn read, size_t max_value_bytes, std::string too_large = "",
              LargeValues large = {});
  ~ValueReader();
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  // Decodes the next value into out (reset first). At the end of the stream before a value:
  // an error of kind kEOF; in the middle of one: kUnexpectedEOF; a failed read returns the
  // read's error. After any error the stream is broken (the value was not read to its end) and
  // every later call returns the same error.
  template <class T>
  base::Status Next(T& out) {
    return next(TypeOf<T>(), &out);
  }

  class Source;

 private:
  base::Status next(const Type& type, void* out);

  std::unique_ptr<Source> src_;
  std::optional<base::Error> broken_;
  LargeValues large_;
  bool inside_ = false;  // entered large_ for the value read last
};

}  // namespace stelvarin::collectors::k8s::decode

#pragma once
// Decoding of request bodies into the request records.
//
// Rules: exactly one JSON value is read from the start of the body and anything after it is
// never looked at. An object creates a fresh record: each member is matched to a key exactly,
// or, when no key matches exactly, without regard to ASCII case; members matching no key are
// ignored; a null member leaves the field as it is (lists and references become absent); a
// number must fit its field (an integral value, no sign for an unsigned field, within 64 bits);
// a member of the wrong JSON kind is an error. Such member errors do not stop decoding: the
// record is still filled from the other members and the first error is returned.
//
// Results: "" on success, else the error text. An empty (or all-blank) body gives "EOF"; a body
// that ends inside a value gives "unexpected EOF"; other malformed input gives a syntax error.
// *out is assigned only when the value is an object (so the literal null leaves it untouched,
// without an error, and so do syntax errors). Nesting deeper than kMaxJsonDepth is refused.
#include <memory>
#include <string>
#include <string_view>

#include "model/records.h"

namespace vk::model {

inline constexpr int kMaxJsonDepth = 512;

std::string DecodeJson(std::string_view body, std::shared_ptr<ArchiveData>* out);
std::string DecodeJson(std::string_view body, std::shared_ptr<RetrieveData>* out);

// As above, and *matched tells whether any member of the top-level object matched a key of
// RetrieveData (the database wrapper creates its request only then, so that {} stays "no
// request" across a store and load).
std::string DecodeJson(std::string_view body, std::shared_ptr<RetrieveData>* out, bool* matched);

}  // namespace vk::model

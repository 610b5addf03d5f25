#pragma once

// Compression bombs for the tests of readers that take compressed answers: bodies of a small
// fraction of what they inflate to, made in a fraction of a second whatever their inflated size,
// in every coding a server may send (gzip, deflate, br, zstd).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/fake_service.h"

namespace stelvarin::testing {

// One gzip member that inflates to prefix followed by unit repeated until at least `inflated`
// bytes in all (whole blocks of about a mebibyte of units). Made by compressing one block once
// and repeating its compressed form, which decodes alike after any block of the same units.
std::string GzipBomb(std::string_view prefix, std::string_view unit, uint64_t inflated);

// The same as one zlib stream, HTTP's "deflate".
std::string DeflateBomb(std::string_view prefix, std::string_view unit, uint64_t inflated);

// One brotli stream of prefix followed by unit repeated until at least `inflated` bytes, at
// about a five-thousandth of that (the encoder's fastest setting, about 2.5 GB a second).
std::string BrotliBomb(std::string_view prefix, std::string_view unit, uint64_t inflated);

// One zstd frame of prefix (at most 128 KiB) followed by the byte `fill` repeated until at least
// `inflated` bytes: run-length blocks of 128 KiB, 4 bytes each.
std::string ZstdBomb(std::string_view prefix, char fill, uint64_t inflated);

// A bomb in one of the codings above ("gzip", "deflate", "br", "zstd"); zstd repeats the unit's
// first byte only.
std::string Bomb(std::string_view coding, std::string_view prefix, std::string_view unit,
                 uint64_t inflated);

// A fake service's answer whose body is this encoded text as it stands, announced with the
// given Content-Encoding.
FakeReply EncodedReply(const std::shared_ptr<const std::string>& body, std::string coding);
// EncodedReply announced as gzip.
FakeReply GzipReply(const std::shared_ptr<const std::string>& gz);

}  // namespace stelvarin::testing

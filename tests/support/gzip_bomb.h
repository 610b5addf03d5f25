#pragma once

// Gzip bombs for the tests of readers that take compressed answers: a body of about a thousandth
// of what it inflates to, made in a fraction of a second whatever its inflated size.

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

// A fake service's answer whose body is this gzip text as it stands, announced as gzip: the
// client inflates it.
FakeReply GzipReply(std::shared_ptr<const std::string> gz);

}  // namespace stelvarin::testing

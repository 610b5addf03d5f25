// The "version" and "firmware" sources: the product's version file and the result of the
// firewall's last update check, both read as trusted files.
#include "collectors/opnsense/status.h"

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/opnsense.h"

namespace stelvarin::collectors::opnsense {

namespace {

// Both caps are handed to readTrustedFile as its size limit: 64 << 10 is 65536 bytes and 4 << 20
// is 4194304. A file one byte longer than its cap fails the source before any parsing.
constexpr size_t kVersionMax = 64 << 10;
constexpr size_t kFirmwareMax = 4 << 20;

// The element count of an array member: absent or null gives 0, another type is an error.
base::Status arrayMember(const base::Json& obj, const char* key, size_t& out) {
  // Two levels are unwrapped here: a failed result means another JSON type, an empty value inside
  // a good result means absent or null. In the second case out is left as it was, so the 0 comes
  // from the field's initializer in firmwareStatus.
  auto v = base::GetArray(obj, key, base::KeyMatch::kFold);
  if (!v) return base::Fail(v.error());
  if (*v) out = (*v)->size();
  return base::Ok();
}

// Shared by both parsers. Well-formed JSON that is not an object fails the same way as a syntax
// error, so the callers put one "not valid JSON" prefix before either.
base::Result<base::Json> parseObject(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(std::string("value of type ") + base::JsonTypeName(*doc) +
                      " is not an object");
  }
  // Without the move, *doc is an lvalue and the whole parsed document would be copied into the
  // result.
  return std::move(*doc);
}

}  // namespace

base::Result<versionFile> parseVersionFile(std::string_view bytes) {
  auto doc = parseObject(bytes);
  if (!doc) return base::Fail(doc.error());
  versionFile v;
  // Pairing each key with a pointer to its field lets one loop fill them all. The first member of
  // the wrong type, in this order, decides the error.
  for (auto [key, field] :
       {std::pair{"product_id", &v.product_id}, std::pair{"product_name", &v.product_name},
        std::pair{"product_version", &v.product_version}}) {
    if (auto st = stringMember(*doc, key, *field); !st) return base::Fail(st.error());
  }
  return v;
}

base::Result<firmwareStatus> parseFirmware(std::string_view bytes) {
  // The original error is passed along as the cause besides being quoted in the text, so a caller
  // can still test for it with base::Is.
  const auto invalid = [](const base::Error& e) {
    return base::Fail(base::Error("firmware status is not valid JSON: " + e.Text(), e));
  };
  auto doc = parseObject(bytes);
  if (!doc) return invalid(doc.error());
  firmwareStatus f;
  for (auto [key, field] :
       {std::pair{"connection", &f.connection}, std::pair{"repository", &f.repository},
        std::pair{"needs_reboot", &f.needs_reboot}, std::pair{"product_id", &f.product_id},
        std::pair{"product_version", &f.product_version},
        std::pair{"upgrade_major_version", &f.upgrade_major_version},
        std::pair{"upgrade_needs_reboot", &f.upgrade_needs_reboot}}) {
    if (auto st = stringMember(*doc, key, *field); !st) return invalid(st.error());
  }
  // Only the lengths of these arrays are kept and their elements are not inspected: [1] counts as
  // one package just as [{"name":"a"}] does.
  for (auto [key, field] : {std::pair{"new_packages", &f.new_packages},
                            std::pair{"reinstall_packages", &f.reinstall_packages},
                            std::pair{"remove_packages", &f.remove_packages},
                            std::pair{"downgrade_packages", &f.downgrade_packages},
                            std::pair{"upgrade_packages", &f.upgrade_packages},
                            std::pair{"upgrade_sets", &f.upgrade_sets}}) {
    if (auto st = arrayMember(*doc, key, *field); !st) return invalid(st.error());
  }
  // An absent member and an empty string look the same by now, and both are refused. Otherwise a
  // file without these fields would be reported as a check that ran and went wrong.
  if (f.connection.empty() || f.repository.empty()) {
    return base::Fail("firmware status lacks connection/repository fields");
  }
  return f;
}

// The gauge is appended only after the last check, so a failure leaves em untouched.
base::Status Collector::collectVersion(const base::Context&, emitter& em) {
  auto file = readTrustedFile(versionMarker_, firmwareOwner_, kVersionMax);
  if (!file) return base::Fail(file.error());
  auto v = parseVersionFile(file->bytes);
  if (!v) {
    return base::Fail(
        base::Error("version file is not valid JSON: " + v.error().Text(), v.error()));
  }
  // Trimming serves this test alone; the label below carries the version as read, so " 25.7 "
  // keeps its blanks.
  if (base::TrimSpace(v->product_version).empty()) {
    return base::Fail("version file has no product_version");
  }
  // The facts are in the labels and the value is a constant 1. An absent product_id or
  // product_name becomes an empty label and does not fail the source.
  em.gauge("opnsense_info",
           {{"product_id", v->product_id},
            {"product_name", v->product_name},
            {"product_version", v->product_version}},
           1);
  return base::Ok();
}

base::Status Collector::collectFirmware(const base::Context&, emitter& em) {
  auto file = readTrustedFile(firmwareJSON_, firmwareOwner_, kFirmwareMax);
  if (!file) {
    // Only a missing file yields the gauge with 0. A file that exists but is refused or unreadable
    // emits nothing, since 0 would wrongly say that no check result is there.
    if (base::Is(file.error(), base::kNotExist)) {
      em.gauge("opnsense_firmware_check_present", {}, 0);
      return base::Fail(
          base::Error("no firmware status file (has the OPNsense update check run since boot?): " +
                          file.error().Text(),
                      file.error()));
    }
    return base::Fail(file.error());
  }
  auto f = parseFirmware(file->bytes);
  if (!f) return base::Fail(f.error());
  // The comparison is exact: a repository of "error: no route" makes the check not ok, and that
  // text still appears as a label value below.
  const bool good = f->connection == "ok" && f->repository == "ok";

  em.gauge("opnsense_firmware_check_present", {}, 1);
  em.gauge("opnsense_firmware_check_ok",
           {{"connection", f->connection}, {"repository", f->repository}}, b2f(good));
  // The modification time comes from the stat returned together with the bytes, so age and content
  // belong to the same read. The nanoseconds are kept: a cycle at 1760000000.5 and a file from
  // 1759999900.25 give 100.25. A file newer than the cycle's time gives a negative age.
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(file->st.st_mtim.tv_sec) +
          std::chrono::nanoseconds(file->st.st_mtim.tv_nsec)));
  em.gauge("opnsense_firmware_check_age_seconds", {},
           std::chrono::duration<double>(em.ts - mtime).count());
  // After a check that is not ok the counts are left out, not sent as 0, because 0 would read as
  // "nothing to upgrade".
  if (good) {
    em.gauge("opnsense_firmware_upgrade_packages", {}, static_cast<double>(f->upgrade_packages));
    em.gauge("opnsense_firmware_new_packages", {}, static_cast<double>(f->new_packages));
    em.gauge("opnsense_firmware_remove_packages", {}, static_cast<double>(f->remove_packages));
    em.gauge("opnsense_firmware_reinstall_packages", {},
             static_cast<double>(f->reinstall_packages));
    em.gauge("opnsense_firmware_downgrade_packages", {},
             static_cast<double>(f->downgrade_packages));
    // A version of blanks only counts as none. Upgrade sets alone still raise the gauge to 1, then
    // with an empty version label.
    const std::string major(base::TrimSpace(f->upgrade_major_version));
    em.gauge("opnsense_firmware_major_upgrade_available", {{"version", major}},
             b2f(!major.empty() || f->upgrade_sets > 0));
  }
  // Emitted whether or not the check was ok. Only the exact string "1" counts, so "yes" gives 0.
  em.gauge("opnsense_reboot_required", {},
           b2f(f->needs_reboot == "1" || f->upgrade_needs_reboot == "1"));
  return base::Ok();
}

}  // namespace stelvarin::collectors::opnsense

#pragma once

// Decoy canaries: four files that ransomware goes for first (a password list, a bank-account
// sheet, a tax return and a signed contract), each filled with freshly drawn random values. The
// command line plants them and prints one tripwire_canaries line that pins every hash.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace stelvarin::collectors::tripwire {

// One decoy written.
struct Planted {
  std::string Path;    // the folder joined with the file name
  std::string SHA256;  // 64 lower-case hex digits of the file as written
  // The pinned canary form: Path + "@sha256:" + SHA256.
  std::string Config() const;
};

// The decoys planted, and the error that stopped the planting. Decoys written before the error
// stay on disk and are listed.
struct PlantResult {
  std::vector<Planted> planted;
  std::optional<base::Error> err;
};

// PlantCanaries creates folder (and its parents, mode 0755) and writes "Passwords.txt",
// "Bank accounts.csv", "Tax return 2025.pdf" and "Contract (signed).docx" into it, in this
// order. The folder is walked one directory at a time, and a symbolic link on the way is
// followed only when nobody but root and the planting user could have placed it, so the owner
// of a directory on the way cannot send the decoys elsewhere. Each decoy is created exclusively
// in that directory and never through a symbolic link, so an existing file or link of that name
// is left alone and stops the planting with an error naming its path; each gets mode 0644
// whatever the file-creation mask, and its digest is taken from the bytes written.
PlantResult PlantCanaries(const std::string& folder);

// n characters drawn uniformly from the 56 letters and digits that cannot be mistaken for one
// another: a-z without l and o, A-Z without I and O, 2-9.
std::string token(size_t n);
// n decimal digits drawn uniformly (a leading 0 is possible).
std::string digits(size_t n);

// The decoys' contents.
std::string decoyPasswords();
std::string decoyAccounts();
std::string decoyPDF();
base::Result<std::string> decoyDocx();

// A zip archive of deflated entries, in the order given, with no modification time.
struct zipEntry {
  std::string name;
  std::string data;
};
base::Result<std::string> writeZip(const std::vector<zipEntry>& entries);

}  // namespace stelvarin::collectors::tripwire

// Any user name, password, database and host that the configuration accepts through the
// PostgreSQL collector's connection string: libpq must read back exactly the values that went
// in, so that no setting can smuggle in another, and always a port.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "collectors/postgresql/postgresql.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Fields separated by newlines: user, password, database, host. libpq's strings end at NUL.
  if (text.find('\0') != std::string_view::npos) return 0;
  auto fields = stelvarin::base::Split(text, "\n");
  fields.resize(4);
  stelvarin::config::DatabaseConfig cfg;
  cfg.PostgreSQLUser = fields[0];
  cfg.PostgreSQLPassword = stelvarin::base::Secret(fields[1]);
  cfg.PostgreSQLDatabase = fields[2];
  cfg.PostgreSQLHost = fields[3];
  // The collector only ever sees a host that the configuration's validation accepted.
  if (!stelvarin::config::ValidateDatabaseHost("postgresql_host", cfg.PostgreSQLHost)) return 0;
  std::string conninfo = stelvarin::collectors::postgresql::buildConnStr(cfg);

  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) std::abort();  // every string the collector builds parses
  std::map<std::string, std::string> got;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) got[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  if (!cfg.PostgreSQLUser.empty()) {
    if (got["user"] != cfg.PostgreSQLUser) std::abort();
    if (got["password"] != cfg.PostgreSQLPassword.Reveal()) std::abort();
  } else if (got.contains("user") || got.contains("password")) {
    std::abort();
  }
  if (got["dbname"] != (cfg.PostgreSQLDatabase.empty() ? "postgres" : cfg.PostgreSQLDatabase)) {
    std::abort();
  }
  // A port always: without one libpq takes PGPORT from the agent's environment, or 5432.
  if (auto port = got.find("port"); port == got.end() || port->second.empty()) std::abort();
  if (got.size() != (cfg.PostgreSQLUser.empty() ? 4u : 6u)) std::abort();
  return 0;
}

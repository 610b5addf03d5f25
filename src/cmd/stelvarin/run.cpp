#include "cmd/stelvarin/run.h"

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/error.h"
#include "base/redact.h"
#include "base/strings.h"
#include "cmd/stelvarin/flags.h"
#include "cmd/stelvarin/hooks.h"
#include "cmd/stelvarin/usage.h"
#include "config/config.h"
#include "http/client.h"
#include "log/setup.h"

namespace stelvarin::cmd {
namespace {

void registerOptions(FlagSet& flags, Options& opts) {
  opts.ConfigPath = config::kDefaultConfigPath;
  flags.String("config", &opts.ConfigPath, "Path to configuration file");
  flags.String("c", &opts.ConfigPath, "Path to configuration file (shortcut)");
  flags.Bool("version", &opts.Version, "Show version information and exit");
  flags.Bool("create-config", &opts.CreateConfig, "Create example configuration file and exit");
  flags.Bool("service-debug", &opts.ServiceDebug,
             "Run in Windows service debug mode (Windows only)");
  flags.String("plant-canaries", &opts.PlantCanaries,
               "Write ransomware tripwire decoy files into this folder, print their config lines "
               "and exit");
}

int plant(const std::string& dir, std::ostream& out, std::ostream& err) {
  auto planted = plantCanaries(dir);
  if (!planted) {
    err << fmt::format("Could not plant canaries: {}\n", planted.error().Text());
    return 1;
  }
  out << "Planted decoy files. Add them to stelvarin.conf (one line, comma-separated):\n"
      << "tripwire_canaries: " << base::Join(*planted, ",") << "\n";
  return 0;
}

int createConfig(const std::string& path, std::ostream& out, std::ostream& err) {
  if (auto st = config::CreateConfigFile(path); !st) {
    err << fmt::format("Failed to create configuration file: {}\n", st.error().Text());
    return 1;
  }
  out << fmt::format("Created configuration file: {}\n", path)
      << "Please edit the file with your credentials and restart the agent:\n"
      << "  1. Set your tenant_id (10-character string)\n"
      << fmt::format("  2. Set your api_key ({}...)\n", base::ApiKeyPrefix())
      << "  3. Start the agent: stelvarin\n";
  return 0;
}

}  // namespace

void logStartup(const config::Config& cfg, const std::string& config_path,
                const log::Logger& logger) {
  // The permission findings of loading.
  for (const auto& w : cfg.Warnings) logger.Warn(w);

  // The start message, preceded by the warning about disabled verification.
  log::Attrs start = {{"version", base::BuildVersion()}, {"config_file", config_path}};
  if (cfg.ServerURL != base::DefaultServerURL())
    start.emplace_back("server_url", base::RedactURL(cfg.ServerURL));
  if (cfg.TLSSkipVerify) {
    start.emplace_back("tls_skip_verify", true);
    logger.Warn("TLS certificate verification is disabled; connections are not secure");
  }
  if (!cfg.TLSCACert.empty()) start.emplace_back("tls_ca_cert", cfg.TLSCACert);
  logger.Info("starting Stelvarin agent", start);
}

int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        std::shared_ptr<ProcessSignals> signals) {
  const std::string program = argv.empty() ? "stelvarin" : argv[0];

  // SIGHUP was captured into its one-slot queue by main (ProcessSignals) before anything else,
  // so a hang-up during start-up is held for the log-reopen task.

  // The options and the usage text.
  Options opts;
  FlagSet flags;
  registerOptions(flags, opts);

  // Parse the words after the program name.
  std::vector<std::string> words;
  if (argv.size() > 1) words.assign(argv.begin() + 1, argv.end());
  FlagSet::Result parsed = flags.Parse(words);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    WriteUsage(err, program);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    err << parsed.error << "\n";
    WriteUsage(err, program);
    return 2;
  }

  // The one-shot actions, in the order version, plant, create; only the first one given runs
  // and none of them loads the configuration.
  if (opts.Version) {
    WriteVersion(out);
    return 0;
  }
  if (!opts.PlantCanaries.empty()) return plant(opts.PlantCanaries, out, err);
  if (opts.CreateConfig) return createConfig(opts.ConfigPath, out, err);

  // --service-debug is accepted and has no effect on this platform.

  // Load and validate the configuration.
  auto cfg = config::LoadConfig(opts.ConfigPath);
  if (!cfg) {
    if (base::Is(cfg.error(), base::kNotExist)) {
      err << fmt::format("Error: Configuration file not found at {}\n", opts.ConfigPath);
      out << "To create a configuration file, run:\n"
          << "  stelvarin --create-config\n"
          << "Then edit the file to provide your tenant_id and api_key.\n";
      return 1;
    }
    err << fmt::format("Configuration error: {}\n", cfg.error().Text());
    return 1;
  }

  // Replace the shared HTTP client when the configuration asks for a private CA or no
  // verification, before anything uses it.
  if (cfg->TLSSkipVerify || !cfg->TLSCACert.empty()) {
    if (auto st = http::InitClient(http::TLSOptions{cfg->TLSSkipVerify, cfg->TLSCACert}); !st) {
      err << fmt::format("TLS configuration error: {}\n", st.error().Text());
      return 1;
    }
  }

  // Start logging with the configured level and log file; from here on messages go to the log.
  out.flush();
  err.flush();
  log::Logger logger = log::setupLoggingWithFile(cfg->LogLevel, "json", cfg->LogFile,
                                                 signals ? signals->hangups() : nullptr);

  logStartup(*cfg, opts.ConfigPath, logger);

  // Hand over to the agent; its result is the exit status.
  return runConsoleMode(*cfg, StartInfo{opts.ConfigPath, out, err, logger, std::move(signals)});
}

}  // namespace stelvarin::cmd

// Building the agent from its configuration and registering its collectors.
#include "agent/agent.h"

#include <unistd.h>

#include "agent/state.h"
#include "agentid/agentid.h"
#include "http/client.h"
#include "spool/reader.h"
#include "transmit/transmitter.h"

namespace stelvarin::agent {

namespace {

// gethostname need not terminate a name it cuts short. The zeroed buffer and the last byte held
// back keep the text terminated. A failure gives an empty string, which New turns into "unknown".
std::string systemHostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// clock_ is declared before opts_, so it is initialised while opts is still whole. Declaring opts_
// earlier would make this read a moved-from object.
Agent::Agent(const config::Config& cfg, log::Logger logger, std::string version, Options opts)
    : config_(cfg),
      logger_(std::move(logger)),
      clock_(opts.clock ? opts.clock : base::RealClock()),
      version_(std::move(version)),
      opts_(std::move(opts)) {
  // The interval counts in intervalUnit: 60 units of the default 1 s are one minute, and a unit of
  // 10 ms gives 600 ms.
  reportingInterval_ = 60 * opts_.timings.intervalUnit;
  auto [stop_ctx, stop_cancel] = base::WithCancel(base::Context::Background());
  stopCtx_ = stop_ctx;
  stopCancel_ = stop_cancel;
}

// The update-check task watches stopCtx_, so Stop has to come before the join, which would
// otherwise wait for a task that was never told to end.
Agent::~Agent() {
  Stop();
  if (updateTask_.joinable()) updateTask_.join();
}

// The constructor is private, hence the plain new. Only a null configuration, a failed transmitter
// or failed collector registration stop the build. Host name, agent id and spool directory
// problems are logged and the build goes on.
base::Result<std::shared_ptr<Agent>> Agent::New(const config::Config* cfg, log::Logger logger,
                                                std::string version, Options opts) {
  if (cfg == nullptr) return base::Fail("configuration cannot be nil");
  std::shared_ptr<Agent> a(new Agent(*cfg, std::move(logger), std::move(version), std::move(opts)));

  if (!a->config_.Hostname.empty()) {
    a->hostname_ = a->config_.Hostname;
    a->logger_.Info("using custom hostname from config", {{"hostname", a->hostname_}});
  } else {
    a->hostname_ = systemHostname();
    if (a->hostname_.empty()) {
      a->logger_.Warn("failed to get hostname", {{"error", "the system gave no host name"}});
      a->hostname_ = "unknown";
    }
  }

  // transmitter is what Delivery receives. http_transmitter stays null when the options supply a
  // sender, because the update hooks and the agent id below are set on the HTTP type only.
  std::shared_ptr<transmit::MetricTransmitter> transmitter = a->opts_.transmitter;
  std::shared_ptr<transmit::HTTPTransmitter> http_transmitter;
  if (!transmitter) {
    auto tc = std::make_shared<transmit::TransmitterConfig>(
        transmit::TransmitterConfig{a->config_.TenantID, a->config_.APIKey, a->config_.ServerURL});
    auto t = transmit::NewHTTPTransmitter(
        tc, a->hostname_, a->version_, a->logger_.With("component", "transmitter"),
        transmit::TransmitterOptions{.Client = std::nullopt, .Clock = a->clock_});
    if (!t) return base::Fail(t.error().Wrap("failed to create transmitter"));
    http_transmitter = *t;
    transmitter = *t;
  }
  const config::SelfUpdateConfig& su = a->config_.SelfUpdate;
  selfupdate::Options uopts = a->opts_.updaterOptions;
  if (!uopts.clock) uopts.clock = a->clock_;
  a->updater_ =
      selfupdate::Updater::New(a->logger_.With("component", "selfupdate"),
                               selfupdate::Config{su.Enabled, su.WindowStartHour, su.WindowEndHour,
                                                  a->version_, su.URLTemplate, su.Signers, ""},
                               std::move(uopts));
  // This links both ways: offers found in replies go to the updater, and its state goes into the
  // reports.
  if (http_transmitter) {
    // The transmitter holds the updater for as long as it may call it.
    http_transmitter->SetUpdateHintHandler(
        [u = a->updater_](const selfupdate::Offer& offer) { u->HandleHint(offer); });
    http_transmitter->SetSelfUpdateState([u = a->updater_] { return u->State(); });
  }
  std::string uid = a->loadAgentUID();
  if (http_transmitter) http_transmitter->SetAgentUID(uid);

  a->httpClient_ = a->opts_.httpClient ? *a->opts_.httpClient : http::SharedClient();
  registry::Options ropts = a->opts_.registryOptions;
  // Unlike the updater, the registry has no clock choice of its own: one set in registryOptions is
  // overwritten.
  ropts.clock = a->clock_;
  a->registry_ = std::make_shared<registry::Registry>(a->logger_.With("component", "registry"),
                                                      std::move(ropts));
  a->cacheCleanup_.emplace(cache::DefaultManager().StartCleanup(a->opts_.timings.cacheCleanup));

  std::shared_ptr<spool::Reader> spool;
  if (!a->config_.SpoolDir.empty()) {
    std::vector<spool::Option> sopts = {spool::WithLogger(a->logger_.With("component", "spool"))};
    if (!a->config_.SpoolVolume.empty())
      sopts.push_back(spool::WithOwnVolume(a->config_.SpoolVolume));
    spool = spool::New(a->config_.SpoolDir, sopts);
    // Without a spool volume and the right to create directories nothing is tried. With a volume
    // set, creation is tried whatever CanCreateDirs says, and a failure is only a warning.
    if (a->config_.SpoolVolume.empty() && !spool->CanCreateDirs()) {
      a->logger_.Info("not running as root; spool directories are not created",
                      {{"dir", a->config_.SpoolDir}});
    } else if (auto st = spool->EnsureDirs(); !st) {
      a->logger_.Warn("could not create spool directories",
                      {{"dir", a->config_.SpoolDir}, log::ErrAttr(st.error())});
    }
  }

  auto state = newStateFile(a->config_.SpoolDir, a->version_, a->clock_->Now(),
                            a->logger_.With("component", "state"));
  // Init must run before state is moved into Delivery on the next statement.
  if (state) state->Init(a->currentInterval());
  a->delivery_ = std::make_unique<Delivery>(
      a->logger_, a->hostname_, std::move(transmitter), a->registry_, std::move(spool),
      std::move(state), IdentitySources{a->opts_.interfaces, a->opts_.host},
      [raw = a.get()] { return raw->currentInterval(); }, a->clock_);

  if (auto st = a->registerCollectors(); !st) {
    return base::Fail(st.error().Wrap("failed to register collectors"));
  }
  a->logger_.Info("Stelvarin agent created",
                  {{"hostname", a->hostname_}, {"collectors", a->registry_->ListCollectors()}});
  return a;
}

// No configured path and a failed load both give an empty id, but only the failure is logged.
std::string Agent::loadAgentUID() {
  if (config_.AgentIDFile.empty()) return "";
  auto id = agentid::Load(config_.AgentIDFile);
  if (!id) {
    logger_.Warn(
        "agent id unavailable; the server identifies this host by its hostname, and a rename "
        "will show as a new host",
        {{"path", config_.AgentIDFile}, log::ErrAttr(id.error())});
    return "";
  }
  return *id;
}

// weak_from_this works only once a shared_ptr owns the agent, so this cannot be called from the
// constructor. After the agent is gone, lock() gives null and a report request does nothing.
base::Status Agent::registerCollectors() {
  // The collectors hold the request through a weak reference: they may outlive the agent.
  const collectors::Shared shared{logger_, hostname_, version_, [weak = weak_from_this()] {
                                    if (auto a = weak.lock()) a->requestReport();
                                  }};
  if (auto st = collectors::RegisterCollectors(*registry_, config_, shared, opts_.catalog); !st) {
    return st;
  }
  // Extra collectors come last in the list. One that the registry refuses is logged and skipped,
  // while a failure among the configured ones fails the build.
  for (auto& c : opts_.extraCollectors) {
    if (auto st = registry_->Register(c); !st) {
      logger_.Warn("failed to register collector", {log::ErrAttr(st.error())});
    }
  }
  return base::Ok();
}

}  // namespace stelvarin::agent

/*
 * Forwards the public agent's operations to a shared Host, which holds the state and does the
 * work. Construction builds the Host and then has it claim the state folder. This class adds no
 * locking or checks of its own, so errors thrown by the Host pass straight to the caller.
 */
#include "kit/device-agent/device_agent.h"

#include "kit/device-agent/host.h"

namespace vesk::kit {

ffi::Ref<DeviceAgent> DeviceAgent::create(ffi::Ref<DeviceKey> key, DeviceAgentConfig config,
                                          std::shared_ptr<DevicePlatform> platform,
                                          std::shared_ptr<DeviceAgentUi> ui) {
  return ffi::make_ref<DeviceAgent>(std::move(key), std::move(config), std::move(platform), std::move(ui));
}

DeviceAgent::DeviceAgent(ffi::Ref<DeviceKey> key, DeviceAgentConfig config, std::shared_ptr<DevicePlatform> platform,
                         std::shared_ptr<DeviceAgentUi> ui)
    : host_(std::make_shared<device_agent::Host>(std::move(key), std::move(config), std::move(platform),
                                                 std::move(ui))) {
  // Needs the finished shared_ptr: claiming registers weak_from_this(), which is still empty
  // inside Host's constructor. A folder that cannot be taken now does not fail construction; the
  // Host tries again on later operations.
  host_->claim();
}

// Drops this handle's share only: a thread still running a call holds the Host too.
DeviceAgent::~DeviceAgent() = default;

bool DeviceAgent::start() { return host_->start(); }
void DeviceAgent::stop() { host_->stop(); }
void DeviceAgent::on_frame(std::string text) { host_->on_frame(text); }
void DeviceAgent::answer(std::string request_id, DeviceChoice choice) { host_->answer(request_id, choice); }
void DeviceAgent::revoke(std::string consent_id) { host_->revoke(consent_id); }
void DeviceAgent::stop_everything() { host_->stop_everything(); }
std::vector<DeviceConsentRow> DeviceAgent::live_consents() { return host_->live_consents(); }
bool DeviceAgent::kill_switch_visible() { return host_->kill_switch_visible(); }
void DeviceAgent::report_health() { host_->report_health(); }
bool DeviceAgent::is_online() { return host_->is_online(); }
std::string DeviceAgent::device_npub() { return host_->device_npub(); }
void DeviceAgent::attach_sink(std::shared_ptr<FrameSink> sink) { host_->attach_sink(std::move(sink)); }
void DeviceAgent::tick() { host_->tick(); }

}  // namespace vesk::kit

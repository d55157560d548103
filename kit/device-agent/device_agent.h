// The device agent: the one host of the capability engine. It proves this device on the server's device
// socket, hands inbound frames, answers and withdrawals to the engine with the clock, and carries out the
// effects it returns (frames, prompts, the kill switch, audit rows). The engine's state and the frames not yet
// sent live in a state file; audit rows are appended to a local log. Each allowed call runs on its own thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/device-agent/device_agent.api.h"
#include "kit/ffi/object.h"
#include "kit/nostr/signer.h"

namespace vesk::kit {

namespace device_agent {

class Host;

inline constexpr std::size_t kOutboxLimit = 500;
inline constexpr char kStateFile[] = "device-agent-state.json";
inline constexpr char kAuditFile[] = "device-agent-audit.jsonl";
inline constexpr char kSocketPath[] = "/api/devices/socket";
inline constexpr char kClockThreadName[] = "vesk-device-tic";  // "vesk-device-tick", cut to 15 bytes
inline constexpr char kCallThreadName[] = "vesk-device-cal";   // "vesk-device-call", cut to 15 bytes

}  // namespace device_agent

class DeviceAgent final : public ffi::Object {
 public:
  static ffi::Ref<DeviceAgent> create(ffi::Ref<DeviceKey> key, DeviceAgentConfig config,
                                      std::shared_ptr<DevicePlatform> platform, std::shared_ptr<DeviceAgentUi> ui);
  DeviceAgent(ffi::Ref<DeviceKey> key, DeviceAgentConfig config, std::shared_ptr<DevicePlatform> platform,
              std::shared_ptr<DeviceAgentUi> ui);
  // The last release wakes the clock thread, which then ends.
  ~DeviceAgent() override;

  bool start();
  void stop();
  void on_frame(std::string text);
  void answer(std::string request_id, DeviceChoice choice);
  void revoke(std::string consent_id);
  void stop_everything();
  std::vector<DeviceConsentRow> live_consents();
  bool kill_switch_visible();
  void report_health();
  bool is_online();
  std::string device_npub();
  void attach_sink(std::shared_ptr<FrameSink> sink);

  // The engine's clock step, as the clock thread takes it every 5 s.
  void tick();
  device_agent::Host& host() { return *host_; }

 private:
  std::shared_ptr<device_agent::Host> host_;
};

}  // namespace vesk::kit

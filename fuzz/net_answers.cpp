// The relay's network-restore answers: the server list, the rescue login, the inspection view, and the status
// with its job view and headline.
#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/rescue/net_restore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace net = kestrin::net_restore;
  try {
    const auto answer = vesk::kit::json::parse(kestrin_fuzz::text_of(data, size));
    for (const auto& server : net::servers_of(answer)) {
      if (server.ip.empty()) kestrin_fuzz::broken("a server without an ip is dropped");
    }
    (void)net::login_of(answer);
    (void)net::NetInspection(answer).view();
    const kestrin::NetStatusView status = net::NetStatus(answer).view();
    if (status.job && status.job->running == status.job->finished_at.has_value()) {
      kestrin_fuzz::broken("a job runs until it has finished");
    }
    (void)net::NetJob(answer).view();
  } catch (const vesk::kit::KitError&) {
  }
  return 0;
}

/*
 * Places the test's thread in the client namespace and starts the peers it talks to as child
 * processes in the device namespace, so their traffic crosses the veth link. SetUp makes the pair
 * that the fixture's helpers reach through net_, so they work only after it has run. Each peer is
 * handed back as an object holding its process, and avahi_resolved reads such a child's output
 * line by line.
 */
#include "support/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "support/backend_harness.h"

namespace testsupport {

namespace {

std::string source_path(const char* relative) { return std::string(TALLOWICK_SOURCE_DIR) + "/" + relative; }

}  // namespace

void NetnsTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so net_ stays null and the test body does not run.
  if (auto reason = NetnsPair::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  net_ = std::make_unique<NetnsPair>();
  net_->enter_client();
}

tallowick::backend::settings::Settings BackendNetnsTest::backend_settings(const std::string& usbmuxd_address) const {
  auto settings = test_settings(usbmuxd_address);
  settings.mdns_interfaces = {net_->client_interface};
  return settings;
}

std::unique_ptr<Subprocess> NetnsTest::advertise(const nlohmann::json& services) {
  nlohmann::json config{{"address", net_->device_ip}, {"services", services}};
  auto child = std::make_unique<Subprocess>(
      net_->in_device({"/usr/bin/python3", source_path("devsim/advertise.py"), "advertise", config.dump()}));
  auto line = child->read_line();
  if (!line || line->find("ready") == std::string::npos) {
    // finish() comes first because output() holds the child's remaining lines only after it.
    child->finish();
    ADD_FAILURE() << "the advertiser did not start: " << child->output();
  }
  // Reached after a failed start too: the result is then a child that has ended, not null.
  return child;
}

std::unique_ptr<Subprocess> NetnsTest::zeroconf_browse(const std::string& type, int seconds) {
  return std::make_unique<Subprocess>(net_->in_device({"/usr/bin/python3", source_path("devsim/advertise.py"), "browse",
                                                       type, net_->device_ip, std::to_string(seconds)}));
}

std::unique_ptr<DevSim> start_devsim_in_device(const NetnsPair& net, const nlohmann::json& config) {
  // Stays null unless the namespace was opened and entered. setns changes only the calling thread,
  // and join() ensures sim is written before it is returned.
  std::unique_ptr<DevSim> sim;
  // From a thread of its own that moves into the namespace: the simulator it starts lives there, the caller stays.
  std::thread([&] {
    const int target = ::open(("/run/netns/" + net.device_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) return;
    const bool entered = ::setns(target, CLONE_NEWNET) == 0;
    ::close(target);
    if (entered) sim = DevSim::start(config);
  }).join();
  return sim;
}

std::optional<std::vector<std::string>> avahi_resolved(Subprocess& browser) {
  while (auto line = browser.read_line(std::chrono::seconds(15))) {
    if (!line->starts_with("=;")) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Stops after nine cuts, so semicolons inside the tenth field survive: a line with 11 of them
    // gives ten fields, the last containing two. A shorter line gives fewer fields, without
    // padding.
    for (std::size_t end; fields.size() < 9 && (end = line->find(';', start)) != std::string::npos; start = end + 1)
      fields.push_back(line->substr(start, end - start));
    fields.push_back(line->substr(start));
    return fields;
  }
  return std::nullopt;
}

std::unique_ptr<Subprocess> NetnsTest::avahi(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/bin/sh", source_path("tests/support/private_avahi.sh"), net_->device_interface});
  return std::make_unique<Subprocess>(net_->in_device(std::move(argv)));
}

}  // namespace testsupport

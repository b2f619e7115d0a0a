#include "backend/wireless/jobs.h"

#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "backend/device_map.h"
#include "backend/error_text.h"
#include "backend/wireless/offer.h"
#include "backend/wireless/pairing.h"
#include "platform/async/task.h"

namespace tallowick::backend::wireless {

namespace {

using quorlet::DeviceError;
using state::BackendState;

// The job's outcome; a job that throws fails with an internal error, so the slot is still emptied. An abort is
// not a failure: it goes on unwinding the task.
asio::awaitable<quorlet::Result<WirelessPairingResult>> outcome_of(Job job) {
  std::string failure;
  try {
    co_return co_await std::move(job);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(DeviceError::internal_error(std::move(failure)));
}

}  // namespace

asio::awaitable<void> start(std::shared_ptr<BackendState> state, Job job) {
  auto slot = co_await state->wireless_job.lock();
  if (*slot) co_return;  // one job at a time: this one is dropped unstarted
  // Stored before the lock is released, so that a job that ends at once finds its own handle to clear.
  auto own = std::make_shared<std::optional<platform::async::TaskHandle>>();
  *slot = platform::async::spawn_abortable(co_await asio::this_coro::executor,
                                           run_wireless_job(state, std::move(job), own), "wireless pairing job");
  *own = *slot;
}

asio::awaitable<void> run_wireless_job(std::shared_ptr<BackendState> state, Job job, OwnHandle own) {
  auto outcome = co_await outcome_of(std::move(job));
  co_await finish_wireless_job(state, std::move(outcome), own);
}

asio::awaitable<void> finish_wireless_job(const std::shared_ptr<BackendState>& state,
                                          quorlet::Result<WirelessPairingResult> outcome, const OwnHandle& own) {
  if (!outcome) {
    state->frontend.send(FrontendEvent::Wireless{WirelessStatus::Failed{error_text::of(outcome.error())}});
  } else {
    device_map::HeldPairingFile held{device_map::HeldPairingFile::Remote{outcome->pairing_file}};
    auto exported = error_text::text_result(held.export_file(outcome->udid));
    auto record = device_record(*outcome, std::move(held));
    const std::string key = record.entry.key;
    {
      auto map = co_await state->devices.lock();
      map->insert_or_assign(key, std::move(record));  // a device paired again replaces its old record
      state->send_devices(*map);
    }
    state->frontend.send(FrontendEvent::PairingFileReady{key, std::move(exported)});
    state->frontend.send(FrontendEvent::Wireless{WirelessStatus::Paired{key}});
  }
  auto slot = co_await state->wireless_job.lock();
  // This task's own handle (dropping it does not stop the task); a cancel may have taken it already and a new job
  // put its own there.
  if (*slot == *own) slot->reset();
}

asio::awaitable<void> submit_code(std::shared_ptr<BackendState> state, std::string code) {
  auto slot = co_await state->code_sender.lock();
  if (auto sender = std::exchange(*slot, std::nullopt)) sender->send(std::move(code));
}

asio::awaitable<void> cancel(std::shared_ptr<BackendState> state) {
  std::optional<platform::async::TaskHandle> job;
  {
    auto slot = co_await state->wireless_job.lock();
    job = std::exchange(*slot, std::nullopt);
  }
  if (job) job->abort();
  auto codes = co_await state->code_sender.lock();
  codes->reset();
}

asio::awaitable<void> handle_command(std::shared_ptr<BackendState> state, BackendCommand::Variant command) {
  if (std::holds_alternative<BackendCommand::OfferWirelessPairing>(command)) {
    co_await start(state, offer_pairing(state->host_identity, state->frontend, state->settings.mdns_interfaces));
  } else if (auto* pair = std::get_if<BackendCommand::PairWirelessDevice>(&command)) {
    co_await start(state, pair_discovered_device(state, pair->device.addr));
  } else if (auto* code = std::get_if<BackendCommand::SubmitPairingCode>(&command)) {
    co_await submit_code(state, std::move(code->code));
  } else if (std::holds_alternative<BackendCommand::CancelWirelessPairing>(command)) {
    co_await cancel(state);
  }
}

}  // namespace tallowick::backend::wireless

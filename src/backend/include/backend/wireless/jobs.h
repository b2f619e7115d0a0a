// The backend's side of the two Wi-Fi pairing jobs: at most one runs at a time, its end becomes events and an
// "rp:" device record, a typed code is handed to the job that waits for it, and Cancel aborts it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "backend/events.h"
#include "backend/state.h"
#include "backend/wireless/result.h"
#include "platform/async/task.h"
#include "quorlet/error.h"

namespace tallowick::backend::wireless {

// A job not yet started.
using Job = asio::awaitable<quorlet::Result<WirelessPairingResult>>;

// Starts the job as the Wi-Fi job unless one is held; otherwise drops it unstarted.
asio::awaitable<void> start(std::shared_ptr<state::BackendState> state, Job job);

// The job task's own handle, set by `start` before the task can take the job slot's lock.
using OwnHandle = std::shared_ptr<std::optional<platform::async::TaskHandle>>;

// The job task's body: the job, then its report.
asio::awaitable<void> run_wireless_job(std::shared_ptr<state::BackendState> state, Job job, OwnHandle own);

// Failed with the error's text; or the device recorded under "rp:" and its udid, then Devices, PairingFileReady and
// Paired. Either way the job slot is emptied last, unless a cancel has already handed it to another job.
asio::awaitable<void> finish_wireless_job(const std::shared_ptr<state::BackendState>& state,
                                          quorlet::Result<WirelessPairingResult> outcome, const OwnHandle& own);

// Hands the code to the job that waits for one; dropped when none does.
asio::awaitable<void> submit_code(std::shared_ptr<state::BackendState> state, std::string code);

// Aborts the held job, which then reports nothing, and withdraws a pending code request.
asio::awaitable<void> cancel(std::shared_ptr<state::BackendState> state);

// The Wi-Fi commands: OfferWirelessPairing, PairWirelessDevice, SubmitPairingCode, CancelWirelessPairing.
asio::awaitable<void> handle_command(std::shared_ptr<state::BackendState> state, BackendCommand::Variant command);

}  // namespace tallowick::backend::wireless

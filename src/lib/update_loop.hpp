// The background update loop: 10 seconds after set-up, then every 21,600
// seconds after the end of a cycle, an update is looked for, installed and
// followed by a question whether to restart now.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "platform/core/app.hpp"

namespace quillmere {

inline constexpr std::chrono::seconds kFirstUpdateDelay{10};
inline constexpr std::chrono::seconds kUpdateInterval{21600};

struct UpdateDialogTexts {
  std::string title;
  std::string message;  // with the version filled in
  std::string confirm;
  std::string cancel;
};

// The four texts of the restart question, all in one language.
UpdateDialogTexts update_dialog_texts(bool dutch, std::string_view version);

// Starts update_loop as a detached task of the shell's runtime.
void spawn_update_loop(const platform::App& app);
// Waits 10 seconds, then runs a cycle and waits 21,600 seconds, for the rest
// of the run. Returns at once: each wait continues the loop when it ends.
void update_loop(const platform::App& app);
// One cycle: check, install, ask. A failure is returned for the loop to drop.
platform::Result<> run_update_cycle(const platform::App& app);

// A timed wait that holds no worker of the runtime: a plain sleeping thread
// signals a job of the blocking pool, which then runs `then` on a worker.
// When a thread cannot be started the reason goes to standard error and
// `then` never runs: the waiting task ends.
void sleep_for(const platform::App& app, platform::Clock::Duration duration,
               std::function<void()> then);
void sleeper_thread_body(platform::Clock& clock, platform::Clock::Duration duration,
                         std::promise<void> sender);
// Releases the wait's job handle without stopping the sleeper or the job.
void drop_sleep(std::future<void>& job);

// Turns a failure of any step into the one error value the loop drops.
platform::Error box_update_error(std::string_view step, const platform::Error& error);

// The label an answer to the question carries: a plain OK the confirm
// label, a plain cancel the cancel label, a dismissed dialog none.
std::optional<std::string> answer_label(platform::DialogAnswer answer,
                                        const UpdateDialogTexts& question);

// The answer to the restart question, on the dialog service's thread: the
// program restarts when the answer's label is the question's confirm label,
// byte for byte.
void restart_on_confirm(const platform::App& app, const UpdateDialogTexts& question,
                        platform::DialogAnswer answer);

}  // namespace quillmere

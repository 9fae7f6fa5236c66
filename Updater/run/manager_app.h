// The manager application as the run meets it: stopped with taskkill before the install, and
// started again after a successful one.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

namespace ht::updater {

// Runs taskkill /F /IM harlowin.exe and returns what it wrote to standard output. taskkill is
// taken only from the absolute PATH entries, so a file of that name planted in the current
// folder (or a relative PATH entry) is never run. Failures are logged and passed over.
std::string stopManagerApplication();

// Starts <installDir>/harlowin.exe with no arguments and every standard stream on the null
// device, in our folder and environment; the caller waits until it ends. Its outcome is not
// ours: nothing when it can't be started.
std::unique_ptr<platform::ChildProcess> restartManagerApplication(const std::string& installDir);

}  // namespace ht::updater

// The updater's one process-wide logger and the opening of the log file.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

class Logger {
 public:
  // Formatted form: each %s of `format` takes the next argument's text.
  void infof(std::string_view format, std::initializer_list<std::string_view> args);
  void errorf(std::string_view format, std::initializer_list<std::string_view> args);
  // (The print form, levels, sinks and the line layout are declared below by the logger's author.)
};

// The process-wide logger.
Logger& logger();

}  // namespace ht::updater

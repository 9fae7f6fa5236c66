// Temporary minimal logger so the rest of the updater links; replaced by the full logger.
#include "logger.h"

#include "platform/console.h"

namespace ht::updater {
namespace {

std::string format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

}  // namespace

void Logger::infof(std::string_view fmt, std::initializer_list<std::string_view> args) {
  (void)platform::writeStderr("info " + format(fmt, args) + "\n");
}
void Logger::errorf(std::string_view fmt, std::initializer_list<std::string_view> args) {
  (void)platform::writeStderr("error " + format(fmt, args) + "\n");
}

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace ht::updater

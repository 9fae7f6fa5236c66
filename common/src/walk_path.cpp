#include "common/walk_path.h"

#include "common/paths.h"

namespace ht {

void WalkPath::enter(std::string_view name) {
  std::string joined = systemJoin(path_, name);
  if (joined.size() > path_.size() && joined.compare(0, path_.size(), path_) == 0) {
    steps_.push_back({path_.size(), {}});
  } else {
    steps_.push_back({std::string::npos, std::move(path_)});  // the join rewrote the start ("." + "x")
  }
  path_ = std::move(joined);
}

void WalkPath::leave() {
  Step& last = steps_.back();
  if (last.length == std::string::npos) {
    path_ = std::move(last.before);
  } else {
    path_.resize(last.length);
  }
  steps_.pop_back();
}

}  // namespace ht

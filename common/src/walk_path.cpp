#include "common/walk_path.h"

#include "common/paths.h"

namespace ht {

namespace {

// A name the system join only appends: no separator, no dot element.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

void WalkPath::enter(std::string_view name) {
  // A path made by the system join is already clean; joining a plain name to it is appending,
  // unless the path ends in a separator or a dot. Cleaning the whole path again at every step
  // would cost a deep tree time in the square of its depth.
  if (!steps_.empty() && plainName(name) && path_.back() != '\\' && path_.back() != '.') {
    steps_.push_back({path_.size(), {}});
    path_ += '\\';
    path_ += name;
    return;
  }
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

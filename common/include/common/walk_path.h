// A path walked into and back out of, one name at a time, by the system join: the folder walks
// (the copy, the removal) keep one such path however deep the tree is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ht {

class WalkPath {
 public:
  explicit WalkPath(std::string start) : path_(std::move(start)) {}
  // The start as given, or the system join of it with every name entered and not left.
  const std::string& str() const { return path_; }

  void enter(std::string_view name);
  // Back to the path before the last enter().
  void leave();

 private:
  // Only the length of the path before each step is kept, unless the join rewrote it.
  struct Step {
    size_t length;       // the path before this step was its first `length` bytes
    std::string before;  // or this, when it was not a prefix ("." + "x" gives "x")
  };
  std::string path_;
  std::vector<Step> steps_;
};

}  // namespace ht

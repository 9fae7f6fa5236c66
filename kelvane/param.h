// The options of one query run.
#pragma once

#include <string>

namespace ht::kelvane {

// All text; each is empty when its option is absent.
struct Param {
  std::string method;  // -method: which question the run answers
  std::string user;    // -user: the user id, for "writeReg"
  std::string phone;   // -phone: the phone number, for "writeReg"
};

}  // namespace ht::kelvane

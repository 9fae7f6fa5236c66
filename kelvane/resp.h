// The response envelope of every query and its JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "records.h"

namespace ht::kelvane {

constexpr int64_t OperateRegeditSuccess = 0;
constexpr int64_t OperateRegeditFail = 1;
constexpr int64_t GetProductListSuccess = 0;

// Data: nothing (written as null), one login record, or a list of products.
using ResponseData = std::variant<std::monostate, LoginCache, std::vector<ProductInfo>>;

struct Response {
  int64_t Result = 0;
  ResponseData Data;
  std::string message;
};

// A response with the code and message and no data.
Response newResponse(int64_t result, std::string message);

// The JSON text: {"result":N,"data":...,"msg":"..."}, no white space, no line break.
std::string toString(const Response& response);

}  // namespace ht::kelvane

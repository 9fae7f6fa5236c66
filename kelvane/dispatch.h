// The method dispatch of the query tool.
#pragma once

#include "param.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "resp.h"

namespace ht::kelvane {

// The response of the run: the handler named by `param.method`, compared whole and byte for
// byte ("writeReg", "readReg", "deleteReg", "productInfo"). Any other method name, the empty
// one included, gives the zero response (result 0, no data, empty message).
Response dispatch(const Param& param, platform::Registry& reg, platform::FileSystem& fs);

}  // namespace ht::kelvane

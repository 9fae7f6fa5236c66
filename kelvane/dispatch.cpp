/*
 * Routes one run to the registry or product handler its method names. Comparison is exact, so
 * "ReadReg" matches nothing and ends at the zero response.
 */
#include "dispatch.h"

#include "productList.h"
#include "registry.h"

namespace ht::kelvane {

Response dispatch(const Param& param, platform::Registry& reg, platform::FileSystem& fs) {
  if (param.method == "writeReg") return WriteRegistry(reg, param.phone, param.user);
  if (param.method == "readReg") return ReadRegistry(reg);
  if (param.method == "deleteReg") return DeleteRegistry(reg);
  if (param.method == "productInfo") return GetALLProductInfo(reg, fs);
  return Response{};
}

}  // namespace ht::kelvane

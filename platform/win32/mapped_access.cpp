// A file mapped for reading is opened denying writers, and Windows refuses to cut short a
// file that has a mapped view, so no page of a mapping goes missing under it: there is no
// fault to catch (a disk failing under the view would raise EXCEPTION_IN_PAGE_ERROR, which
// would end the run as any other hardware failure does).
#include "platform/mapped_access.h"

namespace ht::platform {

Status guardMappedAccess(const std::function<Status()>& work) {
  return work();
}

}  // namespace ht::platform

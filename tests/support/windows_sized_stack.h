// Runs work on a thread whose stack is the 1 MiB that Windows gives a program's main thread, so
// a walk whose stack use grows with the depth of a tree crashes in tests on every build.
#pragma once

#include <functional>

namespace ht::test {

void onWindowsSizedStack(const std::function<void()>& work);

}  // namespace ht::test

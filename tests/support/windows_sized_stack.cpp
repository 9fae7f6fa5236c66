/*
 * Starts a thread with the smaller stack and joins it before returning, so the thread can use the
 * caller's `work` through a plain pointer, with no copy.
 */
#include "windows_sized_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace ht::test {

void onWindowsSizedStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace ht::test

#include "support/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace quill::testing {

void RunOnStack(std::size_t AStackBytes, const std::function<void()>& AWork) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, AStackBytes), 0);
  pthread_t thread;
  auto body = [](void* AWorkPointer) -> void* {
    (*static_cast<const std::function<void()>*>(AWorkPointer))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&AWork)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

}  // namespace quill::testing

/*
 * Runs test work on a new pthread with a chosen stack size and joins it. RunOnStack only sets the
 * size; RunOnWatchedStack maps the stack itself right above 256 KiB filled with a byte pattern,
 * and reports whether the pattern survived the work. Both go through RunWith, which hands the
 * thread AWork by address; that is sound because it joins before returning.
 */
#include "support/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quill::testing {

namespace {

// Starts AWork on a thread with the attributes and waits for it.
void RunWith(pthread_attr_t& AAttributes, const std::function<void()>& AWork) {
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  auto body = [](void* AWorkPointer) -> void* {
    (*static_cast<const std::function<void()>*>(AWorkPointer))();
    return nullptr;
  };
  // The const_cast only fits the void* parameter; body calls the function through a const pointer
  // again.
  ASSERT_EQ(pthread_create(&thread, &AAttributes, body, const_cast<std::function<void()>*>(&AWork)), 0);
  pthread_join(thread, nullptr);
}

}  // namespace

void RunOnStack(std::size_t AStackBytes, const std::function<void()>& AWork) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, AStackBytes), 0);
  RunWith(attributes, AWork);
  pthread_attr_destroy(&attributes);
}

bool RunOnWatchedStack(std::size_t AStackBytes, const std::function<void()>& AWork) {
  constexpr std::size_t Watched = 256 * 1024;
  constexpr std::uint8_t Pattern = 0xA5;
  // No thread's stack is smaller than the system allows (128 KiB on aarch64).
  AStackBytes = std::max(AStackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  const std::size_t total = Watched + AStackBytes;
  // One mapping holds the watched bytes at its low end and the stack directly above them, so no
  // guard page lies between.
  void* memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(memory, MAP_FAILED);
  if (memory == MAP_FAILED) return false;
  auto* watched = static_cast<std::uint8_t*>(memory);
  std::fill(watched, watched + Watched, Pattern);
  pthread_attr_t attributes;
  EXPECT_EQ(pthread_attr_init(&attributes), 0);
  EXPECT_EQ(pthread_attr_setstack(&attributes, watched + Watched, AStackBytes), 0);
  RunWith(attributes, AWork);
  pthread_attr_destroy(&attributes);
  const bool untouched = std::all_of(watched, watched + Watched, [](std::uint8_t AByte) { return AByte == Pattern; });
  munmap(memory, total);
  return untouched;
}

}  // namespace quill::testing

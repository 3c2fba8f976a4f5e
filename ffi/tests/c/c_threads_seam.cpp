// Threads for the C test programs, started through the C++ runtime: every
// sanitizer build knows its threads, where C11 thrd_create is not understood
// by ThreadSanitizer in this toolchain.
#include <thread>

extern "C" {

void* test_thread_start(int (*body)(void*), void* arg) {
  try {
    return new std::thread([body, arg] { (void)body(arg); });
  } catch (...) {
    return nullptr;
  }
}

void test_thread_join(void* thread) {
  auto* started = static_cast<std::thread*>(thread);
  if (started == nullptr) return;
  started->join();
  delete started;
}

}  // extern "C"

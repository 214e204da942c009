// Names the calling thread, so that top -H, perf and gdb show what it does.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace jw::task {

// The kernel keeps the first 15 bytes of the name.
inline void NameThisThread(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

}  // namespace jw::task

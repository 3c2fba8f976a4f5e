// dlopen/dlsym behind platform::DynamicLibrary. dlerror() is global state of
// the thread: it is cleared before each call and read right after, so a stale
// message from an earlier failure is never reported for this one.

#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace movra::platform {

namespace {

std::string loader_error(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected("library path " + path.string() + " is not absolute");
  }
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(loader_error("the loader gave no reason"));
  }
  return DynamicLibrary(handle, path);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

void DynamicLibrary::close() noexcept {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) {
    return std::unexpected("library " + path_.string() + " is not loaded");
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (const char* text = ::dlerror(); text != nullptr) {
    return std::unexpected(std::string(text));
  }
  if (address == nullptr) {
    return std::unexpected(std::string("symbol ") + name + " has a null address");
  }
  return address;
}

}  // namespace movra::platform

#pragma once

// Native libraries loaded at run time: an algorithm package's library is
// opened by its absolute path and its entry points are looked up by name.
// The library stays loaded while the object lives; dropping it unloads it.

#include <expected>
#include <filesystem>
#include <string>

namespace movra::platform {

class DynamicLibrary {
 public:
  // Loads the library at `path`, which must be absolute: a bare name would
  // let the system's search order pick some other file. All of its symbols
  // are bound now, and none of them is made visible to other libraries; its
  // own dependencies are found through its RUNPATH. The path is loaded as it
  // stands (no extension is added). Fails with the loader's text.
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of `name`, or the loader's text when the library does not
  // export it. Thread-safe.
  [[nodiscard]] std::expected<void*, std::string> symbol(const char* name) const;

  // symbol() cast to the function pointer type `F`.
  template <class F>
  [[nodiscard]] std::expected<F, std::string> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(std::move(address.error()));
    return reinterpret_cast<F>(*address);
  }

  // Unloads now; later calls of symbol() fail. Idempotent.
  void close() noexcept;

  [[nodiscard]] bool is_open() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  DynamicLibrary(void* handle, std::filesystem::path path) noexcept
      : handle_(handle), path_(std::move(path)) {}

  void* handle_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace movra::platform

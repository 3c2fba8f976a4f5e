// Loading a movra_hand package and the routines shared by its retargeters
// and calibrators.

#include "algorithm-adapter-hand/package/package.hpp"

#include <algorithm>
#include <utility>

#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::hand {

namespace {

using algorithms::AlgorithmManifest;
using algorithms::AlgorithmManifestKind;

// The slot's declared type picks the function type to look up. A failed lookup leaves the slot
// untouched and returns an error that ends with the loader's own text.
template <class F>
std::expected<void, std::string> require(const platform::DynamicLibrary& library, F& slot, const char* name) {
  auto fn = library.function<F>(name);
  if (!fn)
    return std::unexpected("required native symbol " + std::string(name) + " is unavailable: " + fn.error());
  slot = *fn;
  return {};
}

template <class F>
bool optional(const platform::DynamicLibrary& library, F& slot, const char* name) {
  auto fn = library.function<F>(name);
  slot = fn ? *fn : nullptr;
  return fn.has_value();
}

}  // namespace

// Walks the table twice with the same counter: the first pass looks up just the leading
// kPoseSymbols entries, the second just the rest. This relies on visit() handing the pose symbols
// over first.
std::expected<MovraHandSymbols, std::string> MovraHandSymbols::resolve(
    const platform::DynamicLibrary& library) {
  MovraHandSymbols s;
  int index = 0;
  int pose = 0;
  s.visit([&](auto& slot, const char* name) {
    if (index++ < kPoseSymbols) pose += int{optional(library, slot, name)};
  });
  // A count of 0 is a library without poses and 3 is one with them. A count of 1 or 2 is refused,
  // because has_pose_symbols() looks at a single slot and answers for all three.
  if (pose != 0 && pose != kPoseSymbols)
    return std::unexpected(std::string("movra_hand skeleton pose symbols must be exported together"));
  std::expected<void, std::string> ok;
  index = 0;
  s.visit([&](auto& slot, const char* name) {
    // The counter must move on at each visit, so it stands first in the condition. Once `ok` holds
    // an error no further lookup runs, which keeps the first missing symbol as the one reported.
    if (index++ >= kPoseSymbols && ok) ok = require(library, slot, name);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

// The text must be null or end in NUL, as the copy reads up to it. The check runs on the copy, so
// the bytes returned are the bytes that were checked.
std::expected<std::string, std::string> read_native_string(const char* text, std::string_view label) {
  if (text == nullptr) return std::unexpected(std::string(label) + " returned null");
  std::string copy(text);
  if (auto fault = json::utf8_fault(copy))
    return std::unexpected(std::string(label) + " is not UTF-8: " + *fault);
  return copy;
}

std::string format_native_error(const MovraHandSymbols& symbols, MhStatus status, const char* last_error,
                                std::string_view context) {
  // The library's texts are outside texts of any length: a 100 KB one would
  // go whole into the last error and into every diagnostic that retells it.
  std::string detail = "unknown native error";
  // An empty or unreadable last error counts as no text, so the status text gets its turn: status
  // 4 with an empty error and the status text "bad thing" ends in "(status 4): bad thing".
  if (auto error = read_native_string(last_error, "movra_hand error"); error && !error->empty()) {
    detail = bounded_escaped(*error);
  } else if (auto text = read_native_string(symbols.status_message(status), "movra_hand status")) {
    detail = bounded_escaped(*text);
  }
  return std::string(context) + " (status " + std::to_string(status) + "): " + detail;
}

std::expected<AlgorithmManifest, std::string> parse_native_manifest(const char* text, std::string_view label,
                                                                    AlgorithmManifestKind expected) {
  auto read = read_native_string(text, "movra_hand " + std::string(label));
  if (!read) return std::unexpected(std::move(read.error()));
  auto value = json::parse(*read);
  if (!value)
    return std::unexpected("invalid movra_hand " + std::string(label) + " JSON: " + value.error().message());
  auto manifest = algorithms::parse_algorithm_manifest(std::move(*value));
  if (!manifest) return std::unexpected("invalid movra_hand " + std::string(label) + ": " + manifest.error());
  // A manifest that parses may still be of the other kind, as when a library swaps its two texts.
  if (manifest->kind() != expected) {
    return std::unexpected("invalid movra_hand " + std::string(label) + ": expected kind " +
                           std::string(algorithms::to_text(expected)) + ", got " +
                           std::string(algorithms::to_text(manifest->kind())));
  }
  return std::move(*manifest);
}

// Accepts exactly one distinct name over all retargeting manifests. A target's kind and side are
// not looked at: two targets named "stub" give "stub", while "b" and "a" fail with "a, b".
std::expected<std::string, std::string> select_hand_resource(
    const std::vector<AlgorithmManifest>& manifests) {
  std::vector<std::string> names;
  for (const auto& manifest : manifests) {
    if (const auto* retargeting = manifest.retargeting()) {
      for (const auto& endpoint : retargeting->supported_targets) {
        if (endpoint.name && !endpoint.name->empty()) names.push_back(*endpoint.name);
      }
    }
  }
  // unique() drops only neighbouring equals, so the sort must come first. It also makes the
  // ambiguity message independent of the order in the manifests.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty())
    return std::unexpected(std::string("movra_hand package is missing internal hand resource"));
  if (names.size() > 1) {
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return std::unexpected("movra_hand package has ambiguous internal hand resources: " + joined);
  }
  return names.front();
}

// The first calibration manifest with a workflow stage decides; with an empty workflow, or no
// calibration manifest, no artifact is required.
std::optional<std::string> required_hand_artifact(const std::vector<AlgorithmManifest>& manifests) {
  for (const auto& manifest : manifests) {
    if (const auto* calibration = manifest.calibration();
        calibration && !calibration->calibration_workflow.empty()) {
      return std::string(kHandSystemArtifact);
    }
  }
  return std::nullopt;
}

platform::Mutex<void>& hand_setup_lock() {
  static platform::Mutex<void> lock;
  return lock;
}

// Symbols, ABI, manifests, hand resource and root path are all checked before the SDK object
// exists, so a failure in any of them has nothing to release.
std::expected<std::unique_ptr<MovraHandPackage>, std::string> MovraHandPackage::load(
    const algorithms::ValidatedNativePackage& descriptor, const platform::DynamicLibrary& library) {
  auto symbols = MovraHandSymbols::resolve(library);
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  const auto& s = *symbols;
  auto reported = algorithms::AbiIdentity::create("movra_hand", s.abi_version_major(), s.abi_version_minor());
  const auto& expected = descriptor.abi;
  // The whole identity must match: a library reporting 2.1 is refused under a descriptor of 2.0.
  if (*reported != expected) {
    return std::unexpected("movra_hand library reported ABI " + reported->text() + ", expected " +
                           expected.text());
  }
  std::vector<AlgorithmManifest> manifests;
  // Both texts are fetched before the first is parsed, and parsing follows this order, so a
  // retargeting fault is the one reported when both are bad. The order also fixes the layout of
  // manifests_.
  for (const auto& [text, label, kind] :
       {std::tuple{s.retargeting_manifest_json(), "retargeting manifest", AlgorithmManifestKind::Retargeting},
        std::tuple{s.calibration_manifest_json(), "calibration manifest",
                   AlgorithmManifestKind::Calibration}}) {
    auto manifest = parse_native_manifest(text, label, kind);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    manifests.push_back(std::move(*manifest));
  }
  auto hand = select_hand_resource(manifests);
  if (!hand) return std::unexpected(std::move(hand.error()));
  const std::string root = descriptor.resource_root.string();
  if (json::utf8_fault(root))
    return std::unexpected(std::string("movra_hand resource root path must be valid UTF-8"));

  // The parameters point into `root`, so the string has to stay alive through the sdk_create call.
  const MhSdkParams params{sizeof(MhSdkParams), MH_ABI_VERSION, root.data(), root.size()};
  MhSdk* sdk = nullptr;
  const MhStatus status = s.sdk_create(&params, &sdk);
  // The handle is tested before the status, because a null handle is a failure even with status 0
  // and leaves nothing to destroy.
  if (sdk == nullptr) {
    return std::unexpected(
        format_native_error(s, status, s.last_error(), "movra_hand SDK creation returned null"));
  }
  if (status != MH_STATUS_OK) {
    // A failure status can come with a live handle. No package will own it, so it is destroyed
    // here; the error text comes from last_error(), which takes no handle.
    s.sdk_destroy(sdk);
    return std::unexpected(format_native_error(s, status, s.last_error(), "movra_hand SDK creation failed"));
  }
  return std::unique_ptr<MovraHandPackage>(
      new MovraHandPackage(std::move(*reported), std::move(manifests), std::move(*hand), s, sdk));
}

MovraHandPackage::~MovraHandPackage() {
  // Nothing else can reach the package now, so the lock guards nothing; its
  // mark only says an earlier call failed, which must not stop the destroy.
  auto held = sdk_.lock_ignoring_poison();
  if (MhSdk* sdk = std::exchange(*held, nullptr); sdk != nullptr) symbols_.sdk_destroy(sdk);
}

std::expected<void, std::string> MovraHandPackage::sdk_create_engine(MhStringView hand_resource,
                                                                     MhStringView bone,
                                                                     MhEngine** out) const {
  // `held` lives until the function returns, so the SDK's error text is copied before another
  // holder can make a call that replaces it. A poisoned lock throws here instead of giving an
  // error value.
  auto held = sdk_.lock(kSdkLockPoisoned);
  const MhStatus status = symbols_.sdk_create_engine(*held, hand_resource, bone, out);
  if (status != MH_STATUS_OK) {
    return std::unexpected(format_native_error(symbols_, status, symbols_.sdk_last_error(*held),
                                               "movra_hand engine creation failed"));
  }
  return {};
}

// Shares its lock with sdk_create_engine(), so the two kinds of creation on one SDK object never
// overlap.
std::expected<void, std::string> MovraHandPackage::sdk_create_calibrator(MhStringView hand_resource,
                                                                         MhStringView bone,
                                                                         MhCalibrator** out) const {
  auto held = sdk_.lock(kSdkLockPoisoned);
  const MhStatus status = symbols_.sdk_create_calibrator(*held, hand_resource, bone, out);
  if (status != MH_STATUS_OK) {
    return std::unexpected(format_native_error(symbols_, status, symbols_.sdk_last_error(*held),
                                               "movra_hand calibrator creation failed"));
  }
  return {};
}

}  // namespace movra::hand

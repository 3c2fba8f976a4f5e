#pragma once
// Stand-in movra_hand packages for the tests: a package folder as the store
// installs it ("RELEASE_MANIFEST.json", bin/ with one variant of the stand-in
// library and its mh_stub.conf, resources/hands/*.hand), sized and hashed,
// optionally with one integrity fault. The library's behaviour is steered by
// the conf lines (see tools/mh_stub/mh_stub.c).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_info.hpp"

namespace movra::hand::testing {

// What a variant of the stand-in exports: all 26 entry points; the 23
// required ones; the skeleton node count and name only, with
// mh_engine_joint_count missing too; all but mh_calibrator_result_yaml.
enum class StubVariant { Full, NoPose, PartialPose, MissingYaml };

// The built library of a variant (in the build tree; copy it, never load it
// from there, so its mh_stub.conf is the package's own).
std::filesystem::path stub_library(StubVariant variant);

// One integrity fault of the written package.
enum class Corruption {
  None,
  MissingFile,         // the hand file is declared but removed
  WrongSize,           // the library's declared size is one byte more
  WrongDigest,         // the library's declared digest is of other bytes
  MalformedDigest,     // the library's declared digest has 63 digits
  UppercaseDigest,     // every digest in upper case (a sound package)
  UndeclaredFile,      // the hand file is left out of "files"
  SelfEntry,           // "files" declares RELEASE_MANIFEST.json
  DuplicateEntry,      // the library declared twice, once with '\' separators
  EscapingPath,        // an entry "../outside.txt" (the file exists beside the package)
  DirectoryEntry,      // an entry naming the resources/hands folder
  SymlinkInResources,  // a link below the resource root, declared with its target's bytes
};

struct StubPackageSpec {
  std::string package_id = "stub.hand";
  std::string package_version = "1.0.0";
  std::string platform{movra::platform::kPackagePlatform};
  std::string architecture{movra::platform::kPackageArchitecture};
  std::string abi_family = "movra_hand";
  std::uint32_t abi_major = 2;
  std::uint32_t abi_minor = 0;
  StubVariant variant = StubVariant::Full;
  std::string native_library = "bin/libmovra_hand.so";
  std::string resource_root = "resources";
  // The texts the library reports (written to mh_stub.conf).
  std::string retargeting_manifest;
  std::string calibration_manifest;
  // resources/hands/<name>.hand
  std::map<std::string, std::string> hands;
  // More mh_stub.conf lines, already in the conf's form (see conf_line); they
  // come after the ABI numbers and manifests, so they override them.
  std::vector<std::string> conf;
  // Other files of the package: package-relative path (with '/') to bytes.
  std::map<std::string, std::string> extra_files;
  Corruption corruption = Corruption::None;
};

struct StubPackage {
  std::filesystem::path root;           // the package folder (canonical)
  std::filesystem::path library;        // root / native_library
  std::filesystem::path resource_root;  // root / resource_root
  std::filesystem::path conf;           // beside the library
};

// Writes the package into `dir` (created; must not hold another package).
// Throws std::runtime_error when a file cannot be written.
StubPackage make_stub_package(const std::filesystem::path& dir, const StubPackageSpec& recipe);

// "key=value" with the conf's escapes (\\, \n, \xNN for other control and
// non-ASCII bytes), so any bytes, invalid UTF-8 included, reach the library.
std::string conf_line(std::string_view key, std::string_view value);
// "key=@null": the library returns a null text for it.
std::string conf_null(std::string_view key);

// A hand file whose joints cover every kind: five flexions, an abduction, a
// reach and a world coordinate.
std::string stub_hand_text();
// A hand file of probes only: every field of MhStepInput comes back as one
// joint, in record order (timestamp, side, masks, glove id length, root,
// then the local and the world slots, 12 values each).
std::string probe_hand_text();
// The probe joints' names in that order (the file's names, without the
// side prefix the engine adds).
std::vector<std::string> probe_joint_names();

// The built-in skeleton's 25 joint suffixes, and a hand file of one joint
// per suffix whose engine names them "right_<suffix>" and "left_<suffix>".
const std::vector<std::string>& skeleton_joint_suffixes();
std::string skeleton_hand_text();

// Manifests naming `hand` as the one internal hand resource.
std::string retargeting_manifest_text(std::string_view id, std::string_view hand);
// A calibration manifest; with `stages` false it declares no workflow.
std::string calibration_manifest_text(std::string_view id, bool stages);

// The fixtures: "stub.hand" (calibration with a workflow, so its retargeter
// requires the artifact), "stub.nocal" (no workflow) and the SDK-private
// skeleton package "movra_hand.dynamic_openxr_hand". Each carries the stub
// and the probe hand files, but the skeleton package, whose one hand is
// the skeleton's.
StubPackageSpec stub_hand_spec();
StubPackageSpec stub_nocal_spec();
StubPackageSpec builtin_skeleton_spec();

}  // namespace movra::hand::testing

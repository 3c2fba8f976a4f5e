// Every disk a power loss during an install or an uninstall could leave
// (platform/testing/power_loss.hpp): the store opens on it, lists exactly the
// packages whose objects it holds, whole, and shows the store from before
// the operation or after it, never a mix, and after it once the operation
// returned.
#include "platform/testing/power_loss.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Listing = std::set<std::string>;  // "id version" of each listed package

class PowerLossTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-power-loss"};
  fs::path home_ = folder_.path() / "home";
  fs::path input_ = folder_.path() / "input";

  void SetUp() override { fs::create_directories(home_); }

  fs::path add_zip(const std::string& file, const std::string& id, const std::string& version) {
    fs::create_directories(input_);
    testing::PackageBuilder::standard(id, version)
        .file("resources/extra.txt", id + " " + version)
        .write_zip(input_ / file);
    return input_ / file;
  }

  AlgorithmPackageManager open(const fs::path& home) {
    auto manager = AlgorithmPackageManager::open_in(home, "glove");
    if (!manager) throw std::runtime_error(manager.error().message());
    return std::move(*manager);
  }

  // The store's listing after opening it on `home`, checked against its
  // objects: each listed package's object re-hashes to its digest, and
  // objects/ holds nothing else.
  Listing checked_listing(const fs::path& home) {
    auto manager = AlgorithmPackageManager::open_in(home, "glove");
    EXPECT_TRUE(manager) << manager.error().message();
    if (!manager) return {"(no store)"};
    auto listed = manager->list();
    EXPECT_TRUE(listed) << listed.error().message();
    auto catalog = read_primary_catalog(manager->root());
    EXPECT_TRUE(catalog) << catalog.error().message();
    if (!listed || !catalog) return {"(no listing)"};
    Listing out;
    for (const auto& entry : *listed) {
      EXPECT_EQ(entry.state, PackageState::Ready) << entry.package_id;
      out.insert(entry.package_id + " " + entry.package_version);
    }
    std::set<std::string> digests;
    for (const auto& record : catalog->payload.installations) digests.insert(record.object_digest);
    const fs::path objects = manager->root() / kObjectsFolder;
    EXPECT_EQ(platform::testing::entry_names(objects), digests);
    for (const auto& digest : digests) {
      EXPECT_EQ(compute_object_digest(objects / digest).value_or("unreadable"), digest);
    }
    return out;
  }

  // Runs `operation` (on a store of `home_` opened inside it, as each call of
  // the package interface opens one) and checks every state.
  void check(const std::function<void(const AlgorithmPackageManager&)>& operation, const Listing& before,
             const Listing& after) {
    const auto checked = platform::testing::check_power_loss_states(
        folder_.path(), [&] { operation(open(home_)); },
        [&](const fs::path& disk, const platform::testing::CrashState& state) {
          SCOPED_TRACE(state.description);
          const Listing listed = checked_listing(disk / home_.lexically_relative(folder_.path()));
          if (state.operation_returned) {
            EXPECT_EQ(listed, after) << "a finished operation is lost";
          } else {
            EXPECT_TRUE(listed == before || listed == after)
                << "half done: " << ::testing::PrintToString(listed);
          }
        });
    ASSERT_TRUE(checked) << checked.error();
  }
};

TEST_F(PowerLossTest, AFirstInstallIntoANewStore) {
  fs::remove(home_);  // the data home's folders are made by the install's opening too
  const fs::path zip = add_zip("a.zip", "pkg.a", "1.0.0");
  check(
      [&](const AlgorithmPackageManager& manager) {
        auto report = manager.install_from_archive(zip);
        ASSERT_TRUE(report) << report.error().message();
      },
      {}, {"pkg.a 1.0.0"});
}

TEST_F(PowerLossTest, ABatchThatUpgradesOnePackageAndAddsAnother) {
  ASSERT_TRUE(open(home_).install_from_archive(add_zip("a.zip", "pkg.a", "1.0.0")));
  fs::remove_all(input_);
  add_zip("a2.zip", "pkg.a", "2.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  check(
      [&](const AlgorithmPackageManager& manager) {
        auto report = manager.install_from_directory(input_);
        ASSERT_TRUE(report) << report.error().message();
      },
      {"pkg.a 1.0.0"}, {"pkg.a 2.0.0", "pkg.b 1.0.0"});
}

TEST_F(PowerLossTest, AnUninstall) {
  add_zip("a.zip", "pkg.a", "1.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  ASSERT_TRUE(open(home_).install_from_directory(input_));
  check(
      [&](const AlgorithmPackageManager& manager) {
        auto report = manager.uninstall("pkg.a", "1.0.0");
        ASSERT_TRUE(report) << report.error().message();
      },
      {"pkg.a 1.0.0", "pkg.b 1.0.0"}, {"pkg.b 1.0.0"});
}

}  // namespace
}  // namespace movra::packages
